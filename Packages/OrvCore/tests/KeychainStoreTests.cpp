/*
 * Tests a secret store keyed by service and account, whose items in these tests are files under a
 * given base folder. set writes a UTF-8 string, string reads it back or returns nullopt when the
 * item is absent, and remove deletes an item without failing when none exists. Failures are
 * KeychainError values that carry a kind and a message and can be compared for equality.
 */
#include "OrvCore/KeychainStore.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "TempDir.hpp"

using orv::KeychainError;
using orv::KeychainStore;

TEST(KeychainStore, RoundTripOverwriteAndRemove) {
    TempDir dir;
    // With true as the second argument, items live in a data-protection folder under the base
    // path, as a later test checks.
    KeychainStore store("com.x.service", true, dir.path);
    EXPECT_EQ(store.string("alice"), std::nullopt);
    EXPECT_NO_THROW(store.remove("alice"));  // removing nothing is no failure

    store.set("first", "alice");
    store.set("second \xE2\x9C\x93", "alice");
    EXPECT_EQ(store.string("alice"), "second \xE2\x9C\x93");
    // An empty secret is stored and read back as an empty string, not as absent.
    store.set("", "bob");
    EXPECT_EQ(store.string("bob"), "");

    store.remove("alice");
    EXPECT_EQ(store.string("alice"), std::nullopt);
}

TEST(KeychainStore, ServicesAndKeychainsAreSeparate) {
    TempDir dir;
    KeychainStore a("a", true, dir.path);
    KeychainStore b("b", true, dir.path);
    // The same service with the other flag value sees none of the first store's items.
    KeychainStore fileBased("a", false, dir.path);
    a.set("secret", "same");
    EXPECT_EQ(b.string("same"), std::nullopt);
    EXPECT_EQ(fileBased.string("same"), std::nullopt);
}

TEST(KeychainStore, ItemsArePrivateAndNamesNeverBecomePaths) {
    TempDir dir;
    // The ../ parts in the service and account show that both become a file name, not path
    // segments, so the item stays directly inside the store folder.
    KeychainStore store("../../svc", true, dir.path);
    store.set("s", "../../../etc/passwd");
    auto item = store.itemPath("../../../etc/passwd");
    EXPECT_EQ(item.parent_path(), dir.path / "data-protection");
    struct stat info {};
    ASSERT_EQ(stat(item.c_str(), &info), 0);
    // Items are owner-only 0600, and both their folder and the base folder are 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(item.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(dir.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(KeychainStore, InvalidUTF8ItemFailsWithInvalidData) {
    TempDir dir;
    KeychainStore store("svc", true, dir.path);
    store.set("x", "acct");
    { std::ofstream(store.itemPath("acct"), std::ios::binary) << "\xC3\x28"; }
    try {
        store.string("acct");
        FAIL() << "expected invalidData";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error, KeychainError::invalidData());
        EXPECT_STREQ(error.what(), "Keychain item is not valid UTF-8 data");
    }
}

TEST(KeychainStore, StatusErrorsCarryCodeAndMessage) {
    // A known code gets its descriptive message, -1 gets unknown error, and errors with the same
    // code compare equal.
    EXPECT_STREQ(KeychainError::unexpectedStatus(-25300).what(),
                 "Keychain error -25300: The specified item could not be found in the keychain.");
    EXPECT_STREQ(KeychainError::unexpectedStatus(-1).what(), "Keychain error -1: unknown error");
    EXPECT_EQ(KeychainError::unexpectedStatus(-36), KeychainError::unexpectedStatus(-36));
    EXPECT_FALSE(KeychainError::unexpectedStatus(-36) == KeychainError::unexpectedStatus(-50));

    TempDir dir;
    { std::ofstream(dir.path / "blocked") << "a file where the store wants a folder"; }
    // The base path is a regular file, so the store folder cannot be created and set throws an
    // unexpectedStatus error.
    KeychainStore store("svc", true, dir.path / "blocked");
    try {
        store.set("x", "acct");
        FAIL() << "expected a status error";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.kind(), KeychainError::Kind::unexpectedStatus);
    }
}

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace orv {

class KeychainError : public std::runtime_error {
public:
    enum class Kind { unexpectedStatus, invalidData };

    static KeychainError unexpectedStatus(std::int32_t status);
    static KeychainError invalidData();

    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; }
    bool operator==(const KeychainError& other) const {
        return kind_ == other.kind_ && status_ == other.status_;
    }

private:
    KeychainError(Kind kind, std::int32_t status, const std::string& description)
        : std::runtime_error(description), kind_(kind), status_(status) {}

    Kind kind_;
    std::int32_t status_;
};

// The store's status codes, numbered as the keychain numbers them.
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t io = -36;
inline constexpr std::int32_t param = -50;
inline constexpr std::int32_t authFailed = -25293;
inline constexpr std::int32_t itemNotFound = -25300;

// The message for a status, or "unknown error".
std::string message(std::int32_t status);
}  // namespace KeychainStatus

// Text secrets of the current user, one file per item (mode 0600) in a
// directory only the user can enter (0700). Service and account names are
// hex-encoded into the file name, so no name can reach outside the store.
// The two keychains of the platform are two separate folders.
struct KeychainStore {
    std::string service;
    bool useDataProtectionKeychain = true;
    // Where the keychains live: <data home>/Orrinvale/Keychains unless given.
    std::filesystem::path root;

    explicit KeychainStore(std::string service, bool useDataProtectionKeychain = true,
                           std::filesystem::path root = {});

    // No value when the item does not exist.
    std::optional<std::string> string(const std::string& account) const;
    void set(const std::string& text, const std::string& account) const;
    // Removing an item that does not exist is no failure.
    void remove(const std::string& account) const;

    std::filesystem::path itemPath(const std::string& account) const;
};

}  // namespace orv

#pragma once

// A small machine for the catalogue: a /proc with the user's processes as
// links to executables, XDG application directories with desktop entries,
// and a package database, all in a temporary directory.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "TestSupport.hpp"
#include "../../../Packages/OrvCore/tests/TrustedCopy.hpp"
#include "TervanquilApp/Catalog/AppCatalog.hpp"
#include "TervanquilCore/Base/PackageIndex.hpp"

namespace tervanquil::testing {

class CatalogMachine {
public:
    CatalogMachine() {
        std::filesystem::create_directories(proc());
        std::filesystem::create_directories(applications());
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(packages());
    }

    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path proc() const { return root() / "proc"; }
    std::filesystem::path applications() const { return root() / "applications"; }
    std::filesystem::path bin() const { return root() / "bin"; }
    std::filesystem::path packages() const { return root() / "dpkg-info"; }
    std::filesystem::path apt() const { return root() / "apt"; }
    std::filesystem::path data() const { return root() / "data"; }
    std::filesystem::path file() const { return data() / "known-apps.json"; }

    // An executable file (its contents do not matter: nothing runs it).
    std::string program(const std::string& name) {
        const auto path = bin() / name;
        std::ofstream(path) << "#!/bin/sh\n";
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        return path.string();
    }
    // A process of `uid` (the test's own user by default) running `path`.
    void process(int pid, const std::string& path, std::optional<uid_t> uid = std::nullopt) {
        const auto directory = proc() / std::to_string(pid);
        std::filesystem::create_directories(directory);
        std::filesystem::remove(directory / "exe");
        std::filesystem::create_symlink(path, directory / "exe");
        if (uid && ::chown(directory.c_str(), *uid, static_cast<gid_t>(-1)) != 0)
            throw std::runtime_error("cannot give " + directory.string() + " to another user");
    }
    void exits(int pid) { std::filesystem::remove_all(proc() / std::to_string(pid)); }
    void entry(const std::string& file, const std::string& body) {
        std::ofstream(applications() / file) << "[Desktop Entry]\nType=Application\n" << body;
    }
    // `package` lists `path`.
    void listed(const std::string& package, const std::string& path) {
        std::ofstream(packages() / (package + ".list"), std::ios::app) << path << "\n";
    }
    // `package` is installed in the version that the distribution's archive
    // offers, as apt's records tell; the archive's Release is signed by the
    // test key of the fixture's archive keyring.
    void fromDistribution(const std::string& package) {
        std::filesystem::create_directories(apt() / "lists");
        std::ofstream(apt() / "os-release") << "ID=debian\n";
        std::filesystem::copy_file(signedApt() / "archive.example_debian_dists_bookworm_InRelease",
                                   apt() / "lists/archive.example_debian_dists_bookworm_InRelease",
                                   std::filesystem::copy_options::overwrite_existing);
        const std::string stanza = "Package: " + package + "\nArchitecture: amd64\nVersion: 1.0-1\n";
        std::ofstream(apt() / "status", std::ios::app) << stanza << "Status: install ok installed\n\n";
        std::ofstream(apt() / "lists/archive.example_debian_dists_bookworm_main_binary-amd64_Packages", std::ios::app)
            << stanza << "\n";
    }

    AppCatalog::Options options() const {
        AppCatalog::Options options;
        options.file = file();
        options.procRoot = proc();
        options.uid = ::geteuid();
        options.applicationDirectories = {applications()};
        options.programSearchPath = {bin()};
        options.packages = [info = packages(), apt = apt()] {
            return std::make_shared<PackageIndex>(PackageIndex::build(
                info, {}, {},
                PackageOrigins::read({apt / "status", apt / "lists", apt / "os-release", {}, signedApt() / "keyrings",
                                      apt / "trusted.gpg.d"})));
        };
        options.now = [] { return Date{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1}}; };
        options.warn = [](const std::string&) {};
        return options;
    }

private:
    // Its keyrings count only where nobody but root can have put them.
    static std::filesystem::path signedApt() { return trustedCopy(std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "apt"); }

    platformkit::testing::TempDir dir_;
};

} // namespace tervanquil::testing

#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tervanquil {

// A failure of the rule store or the history store to read or write its
// file; what() is the text shown to the user.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // `what` ("The rules file could not be written") followed by ": " and the
    // description of the exception being handled.
    static StoreError from(const std::string& what, const std::exception& cause) {
        return StoreError(what + ": " + cause.what());
    }
};

// A change that is in force but that its file could not take yet (a full
// disk, a read-only file system): the store keeps it in memory and saves it
// at its next write that succeeds. what() says why it is not saved.
class NotSaved : public StoreError {
public:
    using StoreError::StoreError;
};

// What a client is told of a change in force that its file could not take:
// `why` is the store's reason, and what will let the change be saved follows
// from it. Room helps only a full disk; a read-only file system or a refused
// permission waits for someone to mend it.
inline std::string inForceButNotSaved(std::string_view why) {
    const auto says = [why](std::string_view text) { return why.find(text) != std::string_view::npos; };
    std::string when;
    if (says("No space left on device") || says("Disk quota exceeded"))
        when = "as soon as there is room";
    else if (says("Read-only file system"))
        when = "once the file system of its data folder can be written again (it is mounted read-only now)";
    else if (says("Permission denied") || says("Operation not permitted"))
        when = "once it is allowed to write its data folder again";
    else
        when = "once its file can be written again";
    return "The change is in force but not saved yet. " + std::string(why) + ". The filter saves it " + when +
           " (it tries every few seconds); if it restarts before then, the change is lost.";
}

} // namespace tervanquil

#pragma once

#include <exception>
#include <stdexcept>
#include <string>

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

} // namespace tervanquil

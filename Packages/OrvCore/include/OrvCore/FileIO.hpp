#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orv {

// Writes every byte, retrying short writes and interruptions. Returns 0, or
// the errno of the failure.
int writeAll(int fd, std::string_view bytes);

// The name a file is written under before it is renamed over `target`:
// "." target ".unfinished-" and six letters or digits, the last six made
// at random (mkstemp's "XXXXXX" in temporaryTemplate). Every writer that
// replaces a file whole names its temporary file so, and whoever clears
// away what a killed write left takes only names of exactly this form
// (temporaryTarget): never a copy a person named ".rules.json.backup".
std::string temporaryTemplate(std::string_view target);
// The file `name` is the temporary of, when it is of that form exactly.
std::optional<std::string_view> temporaryTarget(std::string_view name);

// Replaces the file whole or not at all: a temporary file in the same
// directory (created with `mode`, whatever the umask and the replaced file's
// mode), written, synced, renamed over the target, and the directory synced.
// Missing parent directories are created with `directoryMode`. The folders
// are walked one by one: a symbolic link on the way is followed only when
// root or the writer owns it (ELOOP otherwise), and a link at the file's
// own name is replaced, not written through. Throws std::system_error
// carrying the errno of the failure.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600, mode_t directoryMode = 0700);

// The same, for a file too large to hold as one text: `produce` hands the
// bytes over a piece at a time through the sink it is given, and they go to
// the temporary file a block at a time. An exception from `produce` removes
// the temporary file, leaves the target as it was and is passed on.
using ByteSink = std::function<void(std::string_view)>;
void writeFileAtomically(const std::filesystem::path& path, const std::function<void(const ByteSink&)>& produce,
                         mode_t mode = 0600, mode_t directoryMode = 0700);

// Reads a whole regular file without following a symbolic link in its place
// and without waiting on a FIFO or device planted there. Throws
// std::system_error carrying the errno (ENOENT when absent, ELOOP for a link,
// EINVAL for anything but a regular file, EFBIG for one holding more than
// `limit` bytes, of which no more than that are read).
std::string readFileNoFollow(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);

}  // namespace orv

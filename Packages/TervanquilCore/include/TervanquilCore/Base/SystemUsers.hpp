#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tervanquil::SystemUsers {

// The administrator groups fixed at build time (default sudo, admin, wheel).
const std::vector<std::string>& administratorGroups();

// uid 0, or an account that belongs to one of the administrator groups
// (looked up by name). `uid` must come from the caller's credentials
// (SO_PEERCRED), never from what the caller says. False on every failure: no
// such account, a group list that cannot be read or has more than 128
// entries.
bool isAdministrator(uid_t uid);
bool isAdministrator(uid_t uid, const std::vector<std::string>& groupNames);

// Every administrator the system lists, root aside: in one pass over the
// users, through the same lookups as isAdministrator(), each user whose
// primary group or whose name in a group's member list is one of
// `groupNames`; a member the pass did not list (a directory's user) by
// its name. Sorted, each uid once. Each call of isAdministrator() asks
// the system for one user, which with the files scans the users file
// from its start: this answers for all of them at once, to be kept and
// asked again when the users or groups change.
std::vector<uid_t> administrators(const std::vector<std::string>& groupNames = administratorGroups());

// Whether a session manager (systemd-logind or elogind) says who is at this
// computer, by the seats it keeps: a seats folder that holds no seat does
// not count. Without one nobody is the user of the
// active local session, so only root and administrators may do what that
// user may.
bool sessionManagerRuns(const std::string& seatsDirectory = "/run/systemd/seats");

} // namespace tervanquil::SystemUsers

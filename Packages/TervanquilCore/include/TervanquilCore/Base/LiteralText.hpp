#pragma once

// How text from outside is shown to a person: program names and paths,
// host names, certificate names, anything a peer, a program or the network
// chose. Such a text must read as what it is, so nothing in it may break a
// line, move the cursor of a terminal or turn the text around to read as
// another name ("invoice\u{202E}fdp.exe" would read "invoiceexe.pdf"). Every
// view, the report and the command line show outside text through this.

#include <functional>
#include <string>
#include <string_view>

namespace tervanquil {

// Whether a character is shown as an escape: controls (C0, DEL, C1),
// format characters (among them every direction mark, embedding, override
// and isolate, and the zero-width ones), the line and paragraph separators,
// and the spaces that read as blank or as nothing (wide and ideographic
// spaces, among others; not the plain and the no-break spaces).
bool isHiddenCharacter(char32_t c);

// The text with every hidden character written as an escape: "\n", "\t",
// "\r", else "\u{202E}" (upper-case hex, at least four digits); a backslash
// as "\\", so that no text can read as an escape; and a run of three or
// more plain and no-break spaces as escapes, each space the same one after
// another as the escape and how many: "\u{0020}{200}". Hidden characters
// and marks drawn on a space belong to the run they stand in; in a long run
// such marks are escapes too. Past four marks piled on one character (over
// or under it), the further ones are escapes. Everything else is unchanged,
// accents and other scripts included. Invalid UTF-8 shows as U+FFFD.
std::string literalText(std::string_view text);

// The escape literalText writes for one hidden character.
std::string literalEscape(char32_t c);

// The text with every hidden character replaced by what `escape` makes of
// it (for a text whose own line breaks stay, or an escape another format
// needs), invalid UTF-8 by U+FFFD. Backslashes and spaces stay as they are:
// for text whose outside parts went through literalText already, or a format
// that escapes its backslashes itself.
std::string replacingHidden(std::string_view text, const std::function<std::string(char32_t)>& escape);

// A text a process chose (a name, a path, a host), made safe for one line
// of the log, an audit line or any other: a line feed as \n, a backslash as
// \\, other control characters as \xNN, and the UTF-8 bytes of each character a reader's display would act
// on rather than show (a C1 control, U+2028 and U+2029, every format
// character and bidirectional control: a right-to-left override, U+200B,
// U+00AD) each as \xNN.
std::string auditEscaped(std::string_view text);

// A value of one field of an audit line (a program, a team, a host): escaped
// as above, and a space as \x20 and "=" as \x3D besides, so that nothing a
// process or a name server chose can read as a field of its own.
std::string auditFieldValue(std::string_view text);

} // namespace tervanquil

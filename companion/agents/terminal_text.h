#pragma once
// What agents and agent clients print, made fit for a person: terminal control sequences taken
// out, the line that names the reason of a failure chosen, and sentences ended.
//
// Thread: any; pure functions.

#include <QString>

namespace velmora::terminal_text {

// `text` without terminal control sequences: CSI (ESC [ … and U+009B …), OSC (ESC ] … ended by
// BEL or ST), DCS, SOS, PM and APC strings, the other ESC sequences, and every other control
// character but line feed and tab. A carriage return ends a line ("\r\n" is one line end).
QString withoutControls(const QString& text);

// The line of `text` that says why something failed: the first that says so (error, failed,
// not, no, cannot, …) and is not a bullet, else the first bullet that says so, else the last
// line with words; decoration (rules, boxes, bullets alone) never counts. Leading bullets and
// white space are removed, and a line longer than `maxCharacters` is cut with "…". Empty when
// no line has words. Control sequences are removed first.
QString reasonLine(const QString& text, qsizetype maxCharacters = 300);

// `text` trimmed and ended with a full stop unless it ends with one already (or "!" or "?"); a
// trailing colon becomes the full stop. Empty stays empty.
QString sentence(const QString& text);

// Sentences one after the other, each ended, separated by one space; empty parts are left out.
QString sentences(std::initializer_list<QString> parts);

}  // namespace velmora::terminal_text

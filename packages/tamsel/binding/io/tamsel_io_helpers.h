#pragma once

#include <QByteArray>
#include <QString>

namespace corvelle::tamsel {

// A zero-filled allocation of the UTF-8 bytes plus one, so the last byte is the NUL.
// Free with freePointerChar.
char* stringToPointerChar(const QString& text);
// Same, only for texts that are set: null for an absent or empty text.
char* optionalPointerChar(const QString& text);
void freePointerChar(char* p);

// Log texts: null and undecodable texts give the empty text.
QString pointerCharToString(const char* p);

// The longest prefix of `bytes` that is valid UTF-8, decoded: a reply cut inside a
// character loses that character, one with a bad byte stops before it.
QString decodeUtf8Prefix(const QByteArray& bytes);

}  // namespace corvelle::tamsel

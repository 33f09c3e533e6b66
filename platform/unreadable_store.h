#pragma once

#include <QString>

namespace corvelle::platform {

// A stored text that a store could not read is copied to key + "_unreadable" (numbered when
// that already holds another text) and logged, so that the store may start afresh and its
// next save never destroys what the person had. Returns the key it is kept under, or an empty text when the copy
// could not be written (the store must then not save over the original).
QString keepUnreadableAside(const QString& key, const QString& text, const QString& component);

// A store's stored text: a value that is not text (a number, a list…) comes back as its JSON
// text, so the store's own check finds it unreadable and keeps it aside instead of the next
// save writing over it. Empty when the key is missing.
QString storedText(const QString& key);

// A store file that cannot be read as what it should be (a database that is not one, or one
// damaged) is moved to path + ".corrupt-<UTC time>" (numbered when taken), with the journal
// files beside it, so that the store may start a fresh file and nothing the person had is
// written over. Returns the path it was moved to, or an empty text when it could not be moved:
// the store must then stay closed this run.
QString keepDamagedFileAside(const QString& path, const QString& component);

}  // namespace corvelle::platform

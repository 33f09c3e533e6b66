#pragma once

#include <QString>

#include <initializer_list>

namespace corvelle::app::lazy_library {

// One function of a library opened on first use, and where its address goes.
struct Entry {
  const char* name;
  void** slot;
};

// Opens the system library `soname` (through the loader's search) and fills every entry; false,
// with "the <what> library could not be loaded: …" in `error`, when the library is missing or
// lacks one of them. Libraries a start does not need are opened this way where they are first
// used, so a start does not map them. A library once opened stays open.
bool open(const char* soname, const QString& what, std::initializer_list<Entry> entries, QString* error);

}  // namespace corvelle::app::lazy_library

// An entry for the function `fn` into the member of `api` of the same name.
#define CORVELLE_LAZY_ENTRY(api, fn) \
  corvelle::app::lazy_library::Entry { #fn, reinterpret_cast < void**>(&(api).fn) }

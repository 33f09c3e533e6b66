#include "startup/notes_wiring.h"

#include "notes/note_detail_model.h"
#include "notes/ui/screen_note_detail.h"
#include "notes/ui/screen_notes.h"

namespace corvelle::app {

void wireNotes() {
  NoteDetailServices& services = NoteDetailServices::current();
  (void)services;
}

}  // namespace corvelle::app

# The note record, the note languages and translation targets, the note store and the note
# index and search.
target_sources(corvelle_app_logic PRIVATE
  note.h
  note.cpp
  note_languages.h
  note_languages.cpp
  note_store.h
  note_store.cpp
  note_index.h
  note_index.cpp)
# Their file-local helpers have short names that other files of the area may share.
corvelle_unity_alone(corvelle_app_logic note.cpp note_languages.cpp note_store.cpp note_index.cpp)


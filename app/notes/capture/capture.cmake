# Recording a note: the WAV writer, the microphone recorder with its level, the capture
# controller and what follows a stop; the capture screen.
find_package(Qt6 6.4 REQUIRED COMPONENTS Multimedia)
# The app's targets are linked from the folders above this one.
set_target_properties(Qt6::Multimedia PROPERTIES IMPORTED_GLOBAL TRUE)
target_link_libraries(corvelle_app_logic PUBLIC Qt6::Multimedia)
target_sources(corvelle_app_logic PRIVATE
  capture/wav_writer.h
  capture/wav_writer.cpp
  capture/note_recorder.h
  capture/note_recorder.cpp
  capture/record_recorder.h
  capture/record_recorder.cpp
  capture/capture_controller.h
  capture/capture_controller.cpp
  capture/capture_finish.h
  capture/capture_finish.cpp)

target_sources(corvelle_app PRIVATE
  capture/ui/screen_note_capture.h
  capture/ui/screen_note_capture.cpp)

# Recording a note: the WAV writer, the microphone recorder with its level, the capture
# controller and what follows a stop; the capture screen.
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

# The compile-time wall between the app's two targets. `corvelle_app_logic` gets a folder of
# stand-in headers searched before every other one: each Qt Widgets header (and the headers of
# the modules built on Widgets) and each screen-side header of the app (app/<area>/ui/,
# app/widgets/, app/shell/, app/startup/) has a stand-in there that stops the compile with a
# message. Only the logic target sees this folder, so screens and tests are unaffected.
#
# corvelle_logic_barrier(<target> <app-source-dir>)

include_guard(GLOBAL)

function(corvelle_logic_barrier target app_dir)
  set(_dir ${CMAKE_BINARY_DIR}/logic_barrier)
  set(_wanted "")

  # Qt's module folders: <QtWidgets/QWidget> through the Qt include root, <QWidget> should a
  # module folder ever be added. A name another linked module also ships is left alone.
  get_target_property(_qt_core_dirs Qt6::Core INTERFACE_INCLUDE_DIRECTORIES)
  set(_qt_root "")
  foreach(_d ${_qt_core_dirs})
    if(EXISTS ${_d}/QtWidgets)
      set(_qt_root ${_d})
    endif()
  endforeach()
  set(_screen_modules QtWidgets QtSvgWidgets QtCharts QtOpenGLWidgets QtPrintSupport QtMultimediaWidgets
                      QtQuickWidgets)
  set(_logic_modules QtCore QtGui QtNetwork QtDBus QtSvg)
  if(_qt_root)
    set(_shared_names "")
    foreach(_m ${_logic_modules})
      file(GLOB _names RELATIVE ${_qt_root}/${_m} ${_qt_root}/${_m}/*)
      list(APPEND _shared_names ${_names})
    endforeach()
    foreach(_m ${_screen_modules})
      if(NOT EXISTS ${_qt_root}/${_m})
        continue()
      endif()
      file(GLOB _names RELATIVE ${_qt_root}/${_m} ${_qt_root}/${_m}/*)
      foreach(_n ${_names})
        list(APPEND _wanted "${_m}/${_n}")
        if(NOT _n IN_LIST _shared_names)
          list(APPEND _wanted "${_n}")
        endif()
      endforeach()
    endforeach()
  endif()

  # The app's screen-side headers, under the paths the code includes them by.
  file(GLOB _areas RELATIVE ${app_dir} ${app_dir}/*)
  set(_globs "")
  foreach(_a ${_areas})
    if(_a STREQUAL "widgets" OR _a STREQUAL "shell" OR _a STREQUAL "startup")
      list(APPEND _globs ${app_dir}/${_a}/*.h)
    elseif(IS_DIRECTORY ${app_dir}/${_a}/ui)
      list(APPEND _globs ${app_dir}/${_a}/ui/*.h)
    endif()
  endforeach()
  if(_globs)
    # A new screen header gets its stand-in at the next build.
    file(GLOB_RECURSE _ui_headers RELATIVE ${app_dir} CONFIGURE_DEPENDS ${_globs})
    list(APPEND _wanted ${_ui_headers})
  endif()

  # Write only what is new, drop what is gone: unchanged stand-ins keep their time stamps.
  file(GLOB_RECURSE _have RELATIVE ${_dir} ${_dir}/*)
  foreach(_f ${_have})
    if(NOT _f IN_LIST _wanted)
      file(REMOVE ${_dir}/${_f})
    endif()
  endforeach()
  foreach(_f ${_wanted})
    if(NOT EXISTS ${_dir}/${_f})
      file(WRITE ${_dir}/${_f}
           "#error \"${_f} is screen-side: the app's logic (corvelle_app_logic) cannot use it; "
           "code that needs it belongs in a ui/ folder (corvelle_app)\"\n")
    endif()
  endforeach()

  target_include_directories(${target} BEFORE PRIVATE ${_dir})
  # tests/logic_barrier compiles probes against the same folder.
  set_property(GLOBAL PROPERTY CORVELLE_LOGIC_BARRIER_DIR ${_dir})
endfunction()

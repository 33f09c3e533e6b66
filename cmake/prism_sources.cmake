# The prism additions to the process's one llama.cpp/ggml library: our own sources,
# compiled into corvelle_llama next to the patched dependency (the patches that hook
# them in are listed in packages/quarrow/patches/series).

get_filename_component(_prism_dir "${CMAKE_CURRENT_LIST_DIR}/../packages/quarrow/prism" ABSOLUTE)
set(CORVELLE_PRISM_SOURCES
  "${_prism_dir}/prism_quants.cpp"
  "${_prism_dir}/prism_cpu.cpp"
  "${_prism_dir}/prism_hadamard.cpp")
list(APPEND CORVELLE_LLAMA_EXTRA_SOURCES ${CORVELLE_PRISM_SOURCES})
# The portable kernels fix the order of their float operations: no contraction to FMA.
set_source_files_properties(${CORVELLE_PRISM_SOURCES} PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

# One place for the warning set of our own targets; dependencies keep their own.
function(corvelle_set_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-missing-field-initializers>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
endfunction()

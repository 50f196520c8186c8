# Every fuzz target is also built as a plain program (no libFuzzer) that replays its corpus
# (tests/fuzz/corpus/<target without _fuzz>) once; a registered test per target, which fails
# when that folder is missing or empty.
set(fuzz_dir ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(QELVO_FUZZ_LIBS pakto qelvo_scales qelvo_cameras qelvo_plates qelvo_logging)
file(GLOB fuzz_srcs CONFIGURE_DEPENDS ${fuzz_dir}/*_fuzz.cpp)
foreach(f ${fuzz_srcs})
  get_filename_component(n ${f} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" corpus ${n})
  add_executable(${n}_replay ${f} ${fuzz_dir}/replay_main.cpp)
  target_link_libraries(${n}_replay PRIVATE ${QELVO_FUZZ_LIBS})
  target_include_directories(${n}_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Always the folder, present or not: a target without its corpus fails here.
  add_test(NAME fuzz_replay.${corpus} COMMAND ${n}_replay ${fuzz_dir}/corpus/${corpus})
  set_tests_properties(fuzz_replay.${corpus} PROPERTIES TIMEOUT 120)
endforeach()

# Speech tests run generated models (random weights, real layout): made once at build time
# into the build folder, remade only when the generator changes.
find_program(KB_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(KB_MODEL_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/make_whisper_model.py)
set(KB_TEST_MODELS_DIR ${CMAKE_BINARY_DIR}/test-models)
set(KB_TEST_MODELS)
foreach(model_entry "tiny-en;51864" "tiny-multi;51865")
  list(GET model_entry 0 model_name)
  list(GET model_entry 1 model_vocab)
  set(model_file ${KB_TEST_MODELS_DIR}/${model_name}.bin)
  add_custom_command(
    OUTPUT ${model_file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KB_TEST_MODELS_DIR}
    COMMAND ${KB_SYSTEM_PYTHON3} ${KB_MODEL_GENERATOR} ${model_file}.tmp --size tiny --vocab ${model_vocab}
    COMMAND ${CMAKE_COMMAND} -E rename ${model_file}.tmp ${model_file}
    DEPENDS ${KB_MODEL_GENERATOR}
    COMMENT "Generating test speech model ${model_name}"
    VERBATIM)
  list(APPEND KB_TEST_MODELS ${model_file})
endforeach()
add_custom_target(kb_test_models ALL DEPENDS ${KB_TEST_MODELS})
add_dependencies(kb-tests kb_test_models)
target_compile_definitions(kb-tests PRIVATE KB_TEST_MODELS_DIR="${KB_TEST_MODELS_DIR}")

# Filter texts tested through the C interface's predicates against documents, and the JSON forms
# of expressions and plan blocks that cluster peers send.
oskel_fuzz(expressions_predicate_fuzz
           SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/expressions_predicate_fuzz.cc
                   ${PROJECT_SOURCE_DIR}/oskelc/src/lib.cc
           DEPS oskelc_internal)
oskel_fuzz(expressions_json_form_fuzz
           SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/expressions_json_form_fuzz.cc
           DEPS oskelqueries oskelvalue)

# CBLAS: by default the OpenBLAS build of the scipy-openblas32 wheel (a build requirement),
# whose symbols carry a `scipy_` prefix; its shared library is installed beside the extension.
# -DDUNMO_SYSTEM_CBLAS=ON links a system CBLAS instead.
add_library(dunmo_cblas INTERFACE)
if(DUNMO_SYSTEM_CBLAS)
  find_package(BLAS REQUIRED)
  find_path(DUNMO_CBLAS_INCLUDE cblas.h REQUIRED)
  target_include_directories(dunmo_cblas INTERFACE ${DUNMO_CBLAS_INCLUDE})
  target_link_libraries(dunmo_cblas INTERFACE ${BLAS_LIBRARIES})
  set(DUNMO_CBLAS_SHARED_LIB "")
else()
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import scipy_openblas32 as s, os; print(s.get_include_dir()); print(os.path.join(s.get_lib_dir(), s.get_library(True)))"
    OUTPUT_VARIABLE _sob OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _sob_rc)
  if(NOT _sob_rc EQUAL 0)
    message(FATAL_ERROR "scipy-openblas32 not found: pip install scipy-openblas32 (see pyproject.toml)")
  endif()
  string(REPLACE "\n" ";" _sob "${_sob}")
  list(GET _sob 0 DUNMO_CBLAS_INCLUDE)
  list(GET _sob 1 DUNMO_CBLAS_SHARED_LIB)
  message(STATUS "CBLAS: ${DUNMO_CBLAS_SHARED_LIB}")
  target_include_directories(dunmo_cblas SYSTEM INTERFACE ${DUNMO_CBLAS_INCLUDE})
  target_link_libraries(dunmo_cblas INTERFACE ${DUNMO_CBLAS_SHARED_LIB})
  target_compile_definitions(dunmo_cblas INTERFACE DUNMO_OPENBLAS_SCIPY)
endif()

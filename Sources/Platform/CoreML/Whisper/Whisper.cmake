# The Whisper kinds run on OpenBLAS (single-threaded inside our own thread pool) and want their
# element-wise loops vectorised.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
find_package(Threads REQUIRED)
target_link_libraries(PlatformCoreML PUBLIC PkgConfig::OPENBLAS Threads::Threads)
file(GLOB whisper_kernel_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
set_source_files_properties(${whisper_kernel_sources} PROPERTIES COMPILE_OPTIONS -O3)

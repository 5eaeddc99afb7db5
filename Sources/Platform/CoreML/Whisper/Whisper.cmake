# The Whisper kinds run on OpenBLAS (single-threaded inside our own thread pool) and want their
# element-wise loops vectorised.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
find_package(Threads REQUIRED)
target_link_libraries(PlatformCoreML PUBLIC PkgConfig::OPENBLAS Threads::Threads)
# The large products run on oneDNN's CPU engine (Debian's build runs on OpenMP, which each of our
# threads sets to one thread of its own). Found by hand: its CMake package also demands the OpenCL
# headers, which the CPU engine never uses.
find_path(DNNL_INCLUDE_DIR oneapi/dnnl/dnnl.hpp REQUIRED)
find_library(DNNL_LIBRARY NAMES dnnl REQUIRED)
find_package(OpenMP REQUIRED)
# (OpenMP privately: its compile flag must not reach the targets that link this one.)
target_include_directories(PlatformCoreML SYSTEM PRIVATE ${DNNL_INCLUDE_DIR})
target_link_libraries(PlatformCoreML PUBLIC ${DNNL_LIBRARY} PRIVATE OpenMP::OpenMP_CXX)
set(whisper_kernel_sources
  ComputePool.cpp CpuFeatures.cpp HalfKernels.cpp LogMelFeatures.cpp PreparedWeights.cpp WeightMemory.cpp WhisperCheckpoint.cpp
  WhisperKernels.cpp WhisperKinds.cpp WhisperMatmul.cpp WhisperModelLayout.cpp WhisperModelWriter.cpp
  WhisperTransformer.cpp)
list(TRANSFORM whisper_kernel_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
target_sources(PlatformCoreML PRIVATE ${whisper_kernel_sources})
set_source_files_properties(${whisper_kernel_sources} PROPERTIES COMPILE_OPTIONS -O3)

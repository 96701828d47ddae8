# Read by cpack for each package it makes. The Debian package's dependencies come from dpkg-shlibdeps, which would
# make the portable llama-server's optional Vulkan backend (libggml-vulkan.so, loaded at run time only when the
# loader is present) a hard dependency on libvulkan1; the wrapper below leaves that package out.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(SHLIBDEPS_EXECUTABLE "${CMAKE_CURRENT_LIST_DIR}/dpkg-shlibdeps-without-vulkan")
endif()

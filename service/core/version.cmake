# The version text and the build time.
list(APPEND SERVICE_CORE_SOURCES core/version.cpp)

# Third-party packages, all from the distribution (see scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation Net)
find_package(jsoncpp REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(pugixml REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONRPCCPP REQUIRED IMPORTED_TARGET libjsonrpccpp-server libjsonrpccpp-common)
pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET libmodbus)
pkg_check_modules(CLP REQUIRED IMPORTED_TARGET clp)
# An independent kinematics and dynamics library, for the tests only.
if(ZORV_BUILD_TESTS)
  find_package(orocos_kdl REQUIRED)
endif()

# librt for POSIX shared memory, semaphores and message queues.
find_library(RT_LIBRARY rt)

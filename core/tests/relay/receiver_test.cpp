#include "two_devices.hpp"

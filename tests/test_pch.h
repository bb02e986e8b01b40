// Precompiled header of the test targets: the library's one plus GoogleTest. No test uses
// GoogleMock, and its headers would grow the header every test file loads.
#pragma once
#include "pch.h"

#include <gtest/gtest.h>

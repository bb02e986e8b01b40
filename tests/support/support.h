// Test support: helpers shared by unit and integration tests.
#pragma once

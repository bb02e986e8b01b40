// Template implementation of the typed-record reader (included by common/json.h).
#pragma once

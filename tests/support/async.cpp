#include "support/async.hpp"

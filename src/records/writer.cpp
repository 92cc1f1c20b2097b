#include "records/writer.hpp"

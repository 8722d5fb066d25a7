#include "settings.h"

Settings::Settings(const std::vector<std::string>& paths) { (void)paths; }

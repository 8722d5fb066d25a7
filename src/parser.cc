#include "parser.h"

FilingContext FilingContext::Create() { return FilingContext("", ""); }
FilingContext::FilingContext(std::string settypePath, std::string addattrPath)
    : settypePath_(std::move(settypePath)), addattrPath_(std::move(addattrPath)) {}
bool FilingContext::flushFiled() { return true; }
Parser::Parser(const std::string& message, const std::string& emailDir, FilingContext* context) {
  (void)message; (void)emailDir; (void)context;
}

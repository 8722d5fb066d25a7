#include "fake_pop3_server.h"

FakePop3Server::FakePop3Server(Options options) : options_(std::move(options)) {}
FakePop3Server::~FakePop3Server() = default;

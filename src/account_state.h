// What one run of an account keeps in its state folder: the name the account goes by there,
// the folder and its files checked before anything in them is trusted, the lock held for the
// run, and the record, with the records that older versions kept for the same account under
// other names carried over into it.
#ifndef MAILTRAWL_ACCOUNT_STATE_H_
#define MAILTRAWL_ACCOUNT_STATE_H_

#include <string>

#include "error.h"
#include "run_lock.h"
#include "state_record.h"

// The account's part of the names of its record and lock: the host name in lower case (host
// names do not tell case apart), the port with 995 written as 110 (POP3 and POP3 over TLS of one
// host serve one mailbox), and the user as it is, joined by ","; every byte but A-Z a-z 0-9
// . _ @ + - is written as %XX.
std::string accountName(const std::string& host, int port, const std::string& user);

// The lock, held while this lives, and the record.
struct AccountState {
  RunLock lock;
  StateRecord record;
};

// Makes the state folder `folder` (mode 0700, with its parents) unless it stands, takes the lock
// of the account of `host`, `port` and `user` there and reads its record into *state, carrying
// over the account's records under the names older versions gave it (the host spelt in another
// case, the other one of ports 110 and 995, as the first form named them). A failure of
// Kind::kBusy (another run of the account holds the lock) means the run must end. Any other
// failure still leaves a usable *state, and the run goes on with what could be had: without the
// folder or the lock, with a record in memory only that starts empty; with a damaged record,
// with an empty one. The folder and its files are used only when they belong to this user and
// no one else can write them; otherwise the failure names the folder and what is wrong with it,
// and nothing in it is read.
//
// With `leaveOnServer`, a run without its record would file every message still on the server
// again, and the run after it too: whenever the record cannot be used (state.record.usable()
// false: the folder or a file of it not trusted, the folder or the lock not to be had, the
// record unreadable, which then stays as it is) the failure names the file, says that nothing is
// fetched, and how to put it right. The caller must then end the run before it connects.
Error openAccountState(const std::string& folder, const std::string& host, int port,
                       const std::string& user, AccountState* state, bool leaveOnServer = false);

#endif  // MAILTRAWL_ACCOUNT_STATE_H_

#include "dovecot.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "transport.h"
#include "unique_fd.h"

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) return false;
  bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named commonName, signed by issuerKey as issuer (itself when issuer
// is null), with the extensions given as {nid, value}.
X509Ptr makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                        EVP_PKEY* issuerKey, const std::vector<std::pair<int, std::string>>& ext) {
  X509Ptr cert(X509_new());
  unsigned char serial[8];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // serial numbers are positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400) != nullptr &&
       X509_set_pubkey(cert.get(), key) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) ==
           1;
  X509* signer = issuer != nullptr ? issuer : cert.get();
  for (size_t i = 0; ok && i < ext.size(); ++i) {
    ok = addExtension(cert.get(), signer, ext[i].first, ext[i].second);
  }
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool writeCertificate(const std::string& path, X509* cert) {
  BioPtr out(BIO_new_file(path.c_str(), "w"));
  return out && PEM_write_bio_X509(out.get(), cert) == 1;
}

std::string hexOf(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

bool makeTestCertificates(const std::string& prefix, const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses, TestCertificates* files) {
  PkeyPtr caKey(EVP_EC_gen("P-256"));
  PkeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return false;
  // A name of its own for every CA, so that one test CA is never taken for another.
  unsigned char tag[6];
  if (RAND_bytes(tag, sizeof tag) != 1) return false;
  X509Ptr ca = makeCertificate(caKey.get(), "mailtrawl test CA " + hexOf(tag, sizeof tag), nullptr,
                               caKey.get(),
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
  if (!ca) return false;

  std::string altNames;
  for (const std::string& dns : dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_authority_key_identifier, "keyid"}};
  if (!altNames.empty()) extensions.push_back({NID_subject_alt_name, altNames});
  X509Ptr server =
      makeCertificate(serverKey.get(), dnsNames.empty() ? "mailtrawl test server" : dnsNames[0],
                      ca.get(), caKey.get(), extensions);
  if (!server) return false;

  TestCertificates made = {prefix + "ca.pem", prefix + "server.pem", prefix + "server.key"};
  BioPtr keyOut(BIO_new_file(made.keyFile.c_str(), "w"));
  bool written = keyOut && PEM_write_bio_PrivateKey(keyOut.get(), serverKey.get(), nullptr, nullptr,
                                                    0, nullptr, nullptr) == 1;
  keyOut.reset();
  if (!written || !writeCertificate(made.caFile, ca.get()) ||
      !writeCertificate(made.certFile, server.get())) {
    return false;
  }
  *files = made;
  return true;
}

namespace {

const char kDhFile[] = "/usr/share/dovecot/dh.pem";

void sleepMs(int ms) {
  timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

sockaddr_in loopback(const std::string& address, int port) {
  sockaddr_in where;
  memset(&where, 0, sizeof where);
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  return where;
}

// Binds a socket to address:port (0: any free port) and returns the port bound, or 0 when
// the address and port cannot be had. The socket is closed again: Dovecot binds it next.
int probePort(const std::string& address, int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where = loopback(address, port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return 0;
  socklen_t length = sizeof where;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&where), &length) != 0) return 0;
  return ntohs(where.sin_port);
}

// Connects to address:port and reads the first line, within timeoutMs. "" when none came.
std::string readGreeting(const std::string& address, int port, int timeoutMs) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return "";
  timeval bound = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in where = loopback(address, port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return "";
  std::string line;
  char c = 0;
  while (line.size() < 512 && c != '\n' && read(fd.get(), &c, 1) == 1) line += c;
  return line;
}

// The processes of process group pgid that have not ended yet (zombies do not count: whoever
// reaps them, they hold no socket and no file any more).
std::vector<pid_t> liveGroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
    // The command name is in parentheses and may hold anything; the fields after it are
    // state, parent and process group.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    long group = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
    if (group == pgid && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return members;
}

// Hands a file or folder to the mail user; -1 ids (not running as root) leave it as it is.
bool giveTo(uid_t uid, gid_t gid, const std::string& path) {
  return uid == static_cast<uid_t>(-1) || chown(path.c_str(), uid, gid) == 0;
}

// Runs program with args and a bare environment, output to outputFile, and waits at most
// timeoutMs for it to end. Returns its exit status; -1 when it could not run or did not end.
// (runProgram() would wait for the output pipes, which a daemon's children may keep open.)
int runToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::string& outputFile, int timeoutMs) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  long long deadline = platform::nowMs() + timeoutMs;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (platform::nowMs() >= deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    sleepMs(5);
  }
}

std::atomic<unsigned> messageCounter{0};

// Writes text to a file of /proc in one write, as the kernel wants for the id maps.
bool writeProcFile(const std::string& path, const std::string& text, std::string* why) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.valid() && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    return true;
  }
  *why = "cannot write " + path + ": " + strerror(errno);
  return false;
}

// Port 995 needs root on the machine's network. Without root, the test process moves into a user
// and network namespace of its own: it stays the same user (its ids map to themselves), gets a
// loopback device of its own, and there any user may bind any port
// (net.ipv4.ip_unprivileged_port_start belongs to the network namespace). Dovecot and mailtrawl,
// started later, inherit that network and reach each other in it. The capabilities the process
// holds in its namespace are dropped again at the end, so it is as unprivileged as before. The
// kernel lets only a process of one thread do this. Returns true iff the process is in such a
// network, from this call or an earlier one; otherwise *why says what was refused.
bool enterPrivateNetwork(std::string* why, const std::string& extraAddress) {
  static bool entered = false;
  if (entered) return true;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  if (!writeProcFile("/proc/self/setgroups", "deny", why) ||
      !writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1",
                     why) ||
      !writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1",
                     why)) {
    return false;
  }
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq loopbackDevice;
  memset(&loopbackDevice, 0, sizeof loopbackDevice);
  strcpy(loopbackDevice.ifr_name, "lo");
  bool up = fd.valid() && ioctl(fd.get(), SIOCGIFFLAGS, &loopbackDevice) == 0;
  loopbackDevice.ifr_flags |= IFF_UP;
  if (!up || ioctl(fd.get(), SIOCSIFFLAGS, &loopbackDevice) != 0) {
    *why = std::string("cannot bring up the loopback device: ") + strerror(errno);
    return false;
  }
  if (!extraAddress.empty()) {
    // An address of the loopback device's that is no loopback address: a host that seems to be
    // elsewhere, for this network alone.
    ifreq alias;
    memset(&alias, 0, sizeof alias);
    strcpy(alias.ifr_name, "lo:1");
    sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    if (inet_pton(AF_INET, extraAddress.c_str(), &address->sin_addr) != 1 ||
        ioctl(fd.get(), SIOCSIFADDR, &alias) != 0) {
      *why = "cannot give the loopback device the address " + extraAddress + ": " + strerror(errno);
      return false;
    }
  }
  if (!writeProcFile("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0", why)) return false;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) {
    *why = std::string("capset: ") + strerror(errno);
    return false;
  }
  entered = true;
  return true;
}

}  // namespace

bool enterPrivateNetworkWith(const std::string& address, std::string* why) {
  return enterPrivateNetwork(why, address);
}

Dovecot::Dovecot(Options options) : options_(std::move(options)), maildir_(root_.file("Maildir")) {}

Dovecot::~Dovecot() { stop(); }

std::string Dovecot::programPath() {
  std::string found = platform::findOnPath("dovecot");
  if (!found.empty()) return found;
  // Root's PATH has sbin, other users' often does not.
  return access("/usr/sbin/dovecot", X_OK) == 0 ? "/usr/sbin/dovecot" : "";
}

std::string Dovecot::logText() const { return readFile(root_.file("dovecot.log")); }

bool Dovecot::writeConfig(std::string* why) {
  const std::string& root = root_.path();
  std::string internalUser;
  std::string mailUser;
  if (geteuid() == 0) {
    // Dovecot's own unprivileged users for its services, and nobody for the mail.
    internalUser = "default_internal_user = dovecot\ndefault_login_user = dovenull\n";
    mailUser = "uid=" + std::to_string(mailUid_) + " gid=" + std::to_string(mailGid_);
  } else {
    // Without root everything runs as the current user, and chroot is out of reach.
    passwd* me = getpwuid(geteuid());
    group* myGroup = getgrgid(getegid());
    if (me == nullptr || myGroup == nullptr) {
      *why = "the current user has no name";
      return false;
    }
    internalUser = std::string("default_internal_user = ") + me->pw_name +
                   "\ndefault_login_user = " + me->pw_name +
                   "\ndefault_internal_group = " + myGroup->gr_name +
                   "\nservice anvil {\n  chroot =\n}\nservice pop3-login {\n  chroot =\n}\n";
    mailUser = "uid=" + std::to_string(geteuid()) + " gid=" + std::to_string(getegid());
  }

  std::string tls = "ssl = no\n";
  std::string tlsListener;
  if (options_.tls || options_.requireStartTls) {
    tls = std::string(options_.requireStartTls ? "ssl = required\n" : "ssl = yes\n") +
          "ssl_cert = <" + certificates_.certFile + "\nssl_key = <" + certificates_.keyFile +
          "\nssl_min_protocol = TLSv1.2\nssl_dh = <" + kDhFile + "\n";
  }
  if (!options_.tls) {
    // Dovecot's own configuration has POP3S on port 995 wherever TLS is on.
    tlsListener = "  inet_listener pop3s {\n    port = 0\n  }\n";
  } else {
    tlsListener = "  inet_listener pop3s {\n    address = " + tlsAddress_ +
                  "\n    port = 995\n    ssl = yes\n  }\n";
  }
  std::string oauth2;
  if (!options_.introspectionUrl.empty()) {
    const std::string file = root + "/oauth2.conf";
    if (!writeFile(file,
                   "introspection_mode = post\nintrospection_url = " + options_.introspectionUrl +
                       "\nforce_introspection = yes\nusername_attribute = username\n"
                       "active_attribute = active\nactive_value = true\n")) {
      *why = "cannot write " + file;
      return false;
    }
    oauth2 = "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + file +
             "\n}\n";
  }
  std::string config =
      "# Written by the mailtrawl tests for one private instance.\n"
      "protocols = pop3\n"
      "listen = 127.0.0.1\n"
      "instance_name = mailtrawl-test\n"
      "base_dir = " +
      root +
      "/run\n"
      "state_dir = " +
      root +
      "/state\n"
      "log_path = " +
      root + "/dovecot.log\n" + internalUser +
      "first_valid_uid = 1\n"
      "first_valid_gid = 1\n"
      "disable_plaintext_auth = no\n"
      "auth_mechanisms = plain" +
      std::string(oauth2.empty() ? "" : " xoauth2 oauthbearer") + "\n" + oauth2 +
      "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + root +
      "/passwd\n}\n"
      "userdb {\n  driver = static\n  args = " +
      mailUser + " home=" + root +
      "/home\n}\n"
      "mail_location = maildir:" +
      maildir_ +
      "\n"
      "pop3_uidl_format = %08Xu%08Xv\n"
      "pop3_logout_format = top=%t/%p, retr=%r/%b, del=%d/%m, size=%s, in=%i, out=%o\n"
      "login_greeting = " +
      std::string(GREETING) + "\n" + tls +
      "service pop3-login {\n"
      "  inet_listener pop3 {\n    address = 127.0.0.1" +
      (startTlsAddress_.empty() ? "" : ", " + startTlsAddress_) +
      "\n    port = " + std::to_string(port_) + "\n  }\n" + tlsListener + "}\n";
  if (!writeFile(root + "/dovecot.conf", config)) {
    *why = "cannot write " + root + "/dovecot.conf";
    return false;
  }
  return true;
}

Dovecot::Started Dovecot::start(std::string* why) {
  std::string program = programPath();
  if (program.empty()) {
    *why = "dovecot is not installed (scripts/setup.sh installs dovecot-pop3d)";
    return Started::UNAVAILABLE;
  }
  if (options_.tls && geteuid() != 0) {
    std::string refused;
    if (!enterPrivateNetwork(&refused, "")) {
      *why = "POP3S on port 995 needs root, or a user and network namespace of the test's own, "
             "which this machine refused: " +
             refused;
      return Started::UNAVAILABLE;
    }
  }
  if (root_.path().empty()) {
    *why = "no temporary folder";
    return Started::FAILED;
  }
  stop();
  const std::string& root = root_.path();
  // The auth process and the mail user run under users of their own and must get in.
  chmod(root.c_str(), 0755);
  if (geteuid() == 0) {
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      *why = "there is no user nobody to own the mail";
      return Started::FAILED;
    }
    mailUid_ = nobody->pw_uid;
    mailGid_ = nobody->pw_gid;
  }
  for (const char* folder :
       {"state", "home", "scratch", "Maildir", "Maildir/new", "Maildir/cur", "Maildir/tmp"}) {
    std::string path = root + "/" + folder;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      *why = "cannot make " + path;
      return Started::FAILED;
    }
    bool forMail =
        std::string(folder) == "home" || std::string(folder).compare(0, 7, "Maildir") == 0;
    if (forMail && !giveTo(mailUid_, mailGid_, path)) {
      *why = "cannot hand " + path + " to the mail user";
      return Started::FAILED;
    }
  }
  if (!writeFile(root + "/passwd", options_.user + ":{PLAIN}" + options_.password + "\n")) {
    *why = "cannot write the passwd file";
    return Started::FAILED;
  }

  // Other test processes start their own servers at the same time: start from an address
  // and port of our own and try again when one was taken meanwhile.
  int nextHost = 2 + static_cast<int>(getpid() % 253);
  int hostsTried = 0;
  std::string output;
  // A server started again comes back on its port where it can, as a real one does: a client
  // knows an account by its host and port.
  int lastPort = port_;
  for (int attempt = 0; attempt < 8; ++attempt) {
    port_ = attempt == 0 && lastPort != 0 ? probePort("127.0.0.1", lastPort) : 0;
    if (port_ == 0) port_ = probePort("127.0.0.1", 0);
    if (options_.requireStartTls) {
      startTlsAddress_.clear();
      for (int tried = 0; tried < 253 && startTlsAddress_.empty(); ++tried) {
        std::string candidate = "127.0.0." + std::to_string(nextHost);
        nextHost = nextHost == 254 ? 2 : nextHost + 1;
        if (probePort(candidate, port_) == port_) startTlsAddress_ = candidate;
      }
      if (startTlsAddress_.empty() ||
          (!options_.tls &&
           !makeTestCertificates(root + "/tls-", {"localhost"}, {"127.0.0.1", startTlsAddress_},
                                 &certificates_))) {
        *why = "cannot make the test certificates";
        return Started::FAILED;
      }
    }
    if (options_.tls) {
      tlsAddress_.clear();
      for (; hostsTried < 253 && tlsAddress_.empty(); ++hostsTried) {
        std::string candidate = "127.0.0." + std::to_string(nextHost);
        nextHost = nextHost == 254 ? 2 : nextHost + 1;
        if (probePort(candidate, 995) == 995) tlsAddress_ = candidate;
      }
      if (tlsAddress_.empty()) {
        *why =
            "port 995 is taken on every loopback address (a system-wide Dovecot? "
            "stop it with: service dovecot stop)";
        return Started::UNAVAILABLE;
      }
      std::vector<std::string> ips = {"127.0.0.1"};
      if (options_.certificateNamesTlsAddress) ips.push_back(tlsAddress_);
      if (!makeTestCertificates(root + "/tls-", {"localhost"}, ips, &certificates_)) {
        *why = "cannot make the test certificates";
        return Started::FAILED;
      }
    }
    if (port_ == 0 || !writeConfig(why)) {
      if (why->empty()) *why = "no free port on 127.0.0.1";
      return Started::FAILED;
    }
    // The master checks the configuration and binds every listener before it goes into the
    // background, so its exit status tells whether the ports could be had.
    std::string pidFile = root + "/run/master.pid";
    unlink(pidFile.c_str());
    int status = runToEnd(program, {"-c", root + "/dovecot.conf"}, root + "/dovecot.out", 30000);
    output = readFile(root + "/dovecot.out");
    // The master writes its pid file only after the starting process has ended.
    long long deadline = platform::nowMs() + 10000;
    pid_ = -1;
    while (status == 0 && pid_ <= 0 && platform::nowMs() < deadline) {
      std::string pidText = readFile(pidFile);
      if (!pidText.empty() && pidText.back() == '\n') {
        pid_ = static_cast<pid_t>(atol(pidText.c_str()));
      } else {
        sleepMs(5);
      }
    }
    if (status == 0 && pid_ > 0) {
      while (platform::nowMs() < deadline) {
        if (readGreeting("127.0.0.1", port_, 2000).compare(0, 3, "+OK") == 0) {
          return Started::YES;
        }
        sleepMs(20);
      }
      *why = "dovecot does not greet on 127.0.0.1:" + std::to_string(port_) + "\n" + logText();
      stop();
      return Started::FAILED;
    }
    // Whatever came of it, nothing of this attempt may live on.
    if (pid_ <= 0) pid_ = static_cast<pid_t>(atol(readFile(pidFile).c_str()));
    stop();
    output = "exit status " + std::to_string(status) + "\n" + output;
    if (output.find("Address already in use") == std::string::npos) break;
  }
  *why = "dovecot did not start: " + output + logText();
  return Started::FAILED;
}

bool Dovecot::waitGone(int timeoutMs) {
  long long deadline = platform::nowMs() + timeoutMs;
  for (;;) {
    // Reaps it should it be our child; otherwise harmless.
    waitpid(pid_, nullptr, WNOHANG);
    if (liveGroupMembers(pid_).empty()) return true;
    if (platform::nowMs() >= deadline) return false;
    sleepMs(10);
  }
}

void Dovecot::stop() {
  if (pid_ <= 0) return;
  // The master went into a session of its own, so its pid is its process group: SIGTERM
  // makes it end its children itself, and SIGKILL to the group sweeps up the rest.
  ::kill(pid_, SIGTERM);
  if (!waitGone(5000)) {
    if (getpgid(pid_) == pid_ || !liveGroupMembers(pid_).empty()) ::kill(-pid_, SIGKILL);
    waitGone(5000);
  }
  pid_ = -1;
}

void Dovecot::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  waitGone(5000);
  pid_ = -1;
}

bool Dovecot::addMessage(const std::string& text) { return addMessage(text, nullptr); }

bool Dovecot::addMessage(const std::string& text, std::string* key) {
  // Maildir's unique name: time, pid and a counter; never the name of a message that was
  // there before, which Dovecot would otherwise keep hidden for a while.
  timeval now;
  gettimeofday(&now, nullptr);
  // Fixed widths, so that the names sort in the order the messages came.
  char name[96];
  snprintf(name, sizeof name, "%lld.M%06ldP%dQ%08u.mailtrawl-test",
           static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_usec),
           static_cast<int>(getpid()), ++messageCounter);
  std::string temporary = maildir_ + "/tmp/" + name;
  if (!writeFile(temporary, text) || !giveTo(mailUid_, mailGid_, temporary)) return false;
  if (rename(temporary.c_str(), (maildir_ + "/new/" + std::string(name)).c_str()) != 0) {
    return false;
  }
  if (key != nullptr) *key = name;
  return true;
}

bool Dovecot::removeMessage(const std::string& key) {
  if (unlink((maildir_ + "/new/" + key).c_str()) == 0) return true;
  // In cur/ the name has gained ":2," and the flags.
  for (const std::string& name : listDir(maildir_ + "/cur/")) {
    if (name.compare(0, key.size(), key) == 0 &&
        (name.size() == key.size() || name[key.size()] == ':')) {
      return unlink((maildir_ + "/cur/" + name).c_str()) == 0;
    }
  }
  return false;
}

std::vector<std::string> Dovecot::messages() const {
  std::vector<std::string> texts;
  for (const char* folder : {"/new/", "/cur/"}) {
    for (const std::string& name : listDir(maildir_ + folder)) {
      texts.push_back(readFile(maildir_ + folder + name));
    }
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

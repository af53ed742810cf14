#include "service/ServerFixture.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>

namespace Biometrics::testing {

using nlohmann::json;

SocketFolder::SocketFolder() {
  std::string pattern = "/tmp/bio-srv-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  mPath = pattern;
  std::filesystem::permissions(mPath, std::filesystem::perms(0755));
}

SocketFolder::~SocketFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(mPath, ignored);
}

LineClient::LineClient(const std::string& endpoint) {
  std::string error;
  mConnection = service::ConnectToService(endpoint, &error);
  if (!mConnection) {
    throw std::runtime_error(error);
  }
}

std::optional<json> LineClient::Next(std::chrono::milliseconds limit) {
  std::string line;
  if (mConnection->ReadLine(&line, std::size_t{1} << 20, limit) != service::ReadStatus::LINE) {
    return std::nullopt;
  }
  return json::parse(line);
}

std::optional<json> LineClient::Reply(std::chrono::milliseconds limit) {
  while (std::optional<json> message = Next(limit)) {
    if (!message->contains("event")) {
      return message;
    }
  }
  return std::nullopt;
}

json LineClient::Ask(const json& request) {
  EXPECT_TRUE(Send(request));
  std::optional<json> reply = Reply();
  EXPECT_TRUE(reply.has_value()) << "no reply to " << request.dump();
  return reply.value_or(json());
}

ServerFixture::ServerFixture() {
  const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("BiometricsService");
  logger->setLevel(log4cxx::Level::getInfo());
  logger->setAdditivity(false);
  logger->addAppender(mServiceLog);
}

ServerFixture::~ServerFixture() {
  log4cxx::Logger::getLogger("BiometricsService")->removeAppender(mServiceLog);
}

void ServerFixture::Start(service::ServerOptions options, std::optional<std::string> group) {
  mServer.emplace(options);
  mListener = service::UnixSocketListener::Create(socket, group);
  mRunEnded = false;
  mRun = std::thread([this] { mServer->Run(*mListener); });
}

bool ServerFixture::StopServer(std::chrono::milliseconds limit) {
  if (!mServer) {
    return true;
  }
  if (!mRunEnded && !mServer->StopWithin(limit)) {
    return false;
  }
  mRunEnded = true;
  mRun.join();
  mServer.reset();
  mListener.reset();
  return true;
}

void ServerFixture::TearDown() {
  // A server that would not stop is a failure already; its thread must still be joined.
  if (!StopServer()) {
    ADD_FAILURE() << "the server did not stop";
    mServer->Stop();
    mRun.join();
    mServer.reset();
    mListener.reset();
  }
  // A thread a stop left running must have ended, or the test leaves it to the process's exit.
  EXPECT_TRUE(service::Server::WaitForThreadsToEnd(kServerWait));
  SimulatedMachineTest::TearDown();
}

std::vector<std::string> ServerFixture::ServiceLog(const std::string& level) const {
  std::vector<std::string> lines;
  for (const LogLine& line : mServiceLog->Lines("BiometricsService")) {
    if (line.level == level) {
      lines.push_back(line.text);
    }
  }
  return lines;
}

bool ServerFixture::WaitForServiceLog(const std::string& level, const std::string& text,
                                      std::chrono::milliseconds limit) const {
  return mServiceLog->WaitFor(
      "BiometricsService",
      [&](const LogLine& line) { return line.level == level && line.text == text; }, limit);
}

std::unique_ptr<LineClient> ServerFixture::PendingIdentification(const char* request) {
  auto client = std::make_unique<LineClient>(socket);
  EXPECT_TRUE(client->Send(Request(request)));
  const std::optional<json> event = client->Next();
  EXPECT_EQ(event.value_or(json()).value("event", ""), "identifying");
  EXPECT_TRUE(machine.WaitForPendingIdentify(kServerWait));
  return client;
}

bool CanBecomeOtherAccounts() { return ::geteuid() == 0; }

std::vector<std::string> FirstLinesAs(const Account& account, const std::string& socket,
                                      const std::vector<std::string>& requests,
                                      std::size_t linesEach) {
  constexpr std::size_t kMost = 64;
  if (requests.size() > kMost) {
    return {"child: too many connections asked for"};
  }
  // Everything the child needs is made here: after fork, a child of a process with threads may
  // make only async-signal-safe calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(socket.begin(), socket.end(), static_cast<char*>(address.sun_path));
  std::array<int, 2> pipeFds{};
  if (::pipe(pipeFds.data()) != 0) {
    return {"child: pipe failed"};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setgroups(account.groups.size(), account.groups.data()) != 0 ||
        ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) {
      ::_exit(2);
    }
    std::array<int, kMost> fds{};
    for (std::size_t index = 0; index < requests.size(); ++index) {
      fds[index] = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
      if (::connect(fds[index], reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::_exit(3);
      }
    }
    for (std::size_t index = 0; index < requests.size(); ++index) {
      const std::string& request = requests[index];
      // A peer that has already closed gives EPIPE: its first line may still be there to read.
      static_cast<void>(::send(fds[index], request.data(), request.size(), MSG_NOSIGNAL));
      for (std::size_t line = 0; line < linesEach; ++line) {
        std::array<char, 1> byte{};
        while (::read(fds[index], byte.data(), 1) == 1 && byte[0] != '\n') {
          if (::write(pipeFds[1], byte.data(), 1) != 1) {
            ::_exit(4);
          }
        }
        if (::write(pipeFds[1], "\n", 1) != 1) {
          ::_exit(4);
        }
      }
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  std::array<char, 4096> buffer{};
  ssize_t count = 0;
  while ((count = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0) {
    answer.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {"child: failed with " + std::to_string(WEXITSTATUS(status))};
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = answer.find('\n'); end != std::string::npos;
       end = answer.find('\n', start)) {
    lines.push_back(answer.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace Biometrics::testing

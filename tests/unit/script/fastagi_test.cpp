/* FastAGI client against small TCP servers on loopback. */
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <re.h>
#include "cxx/json.h"
#include "script/fastagi.h"
#include "fixtures/loopback_server.h"

namespace
{

const char request[] = "agi_network: yes\nagi_request: agi://127.0.0.1/x\n\n";

struct reply_case {
	const char *name;
	const char *host;
	std::string answer; /* what the server writes after the request */
	int result;
	bool cut; /* the reply is a first block, not all of the answer */
};

class FastagiTest : public ::testing::Test
{
protected:
	void TearDown() override { fastagi_set_timeout(0); }
};

TEST_F(FastagiTest, ServerReplies)
{
	const reply_case cases[] = {
		{"one line", "127.0.0.1", "200 result=1\n", 0, false},
		{"by name", "localhost", "200 result=0\n", 0, false},
		{"closes silently", "127.0.0.1", "", 1, false},
		{"longer than a block", "127.0.0.1", std::string(5000, 'r'), 0,
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string received;
		char *reply = reinterpret_cast<char *>(1);
		int err;
		{
			testsrv::server srv([&](int fd, int stop) {
				/* The request ends with the client's
				 * half-close. */
				received = testsrv::read_all(fd, stop);
				testsrv::write_all(fd, c.answer);
			});
			err = fastagi(c.host, srv.port(), request, &reply);
		}
		EXPECT_EQ(err, c.result);
		EXPECT_EQ(received, request);
		if (c.result != 0) {
			EXPECT_EQ(reply, nullptr);
			continue;
		}
		ASSERT_NE(reply, nullptr);
		std::string got{reply};
		std::free(reply);
		if (c.cut) {
			EXPECT_LE(got.size(), 2048u);
			EXPECT_GT(got.size(), 0u);
			EXPECT_EQ(got, c.answer.substr(0, got.size()));
		} else {
			EXPECT_EQ(got, c.answer);
		}
	}
}

TEST_F(FastagiTest, NoListenerIsNegative)
{
	char *reply = nullptr;
	EXPECT_LT(fastagi("127.0.0.1", testsrv::dead_port(), request, &reply),
		  0);
	EXPECT_EQ(reply, nullptr);
}

TEST_F(FastagiTest, BadArgumentsAreNegative)
{
	char *reply = nullptr;
	EXPECT_LT(fastagi(nullptr, 4573, request, &reply), 0);
	EXPECT_LT(fastagi("127.0.0.1", 0, request, &reply), 0);
	EXPECT_LT(fastagi("127.0.0.1", 70000, request, &reply), 0);
	EXPECT_LT(fastagi("127.0.0.1", 4573, nullptr, &reply), 0);
	EXPECT_EQ(reply, nullptr);
}

/* Seconds that fastagi() took with a one-second limit from the config. */
double timed_fastagi(int port, int *err, char **reply)
{
	struct odict *conf = nullptr;
	EXPECT_EQ(cxx::json_decode_object(&conf, "{\"fastagi_timeout\":1}"),
		  0);
	fastagi_configure(conf);
	mem_deref(conf);
	auto start = std::chrono::steady_clock::now();
	*err = fastagi("127.0.0.1", port, request, reply);
	return std::chrono::duration<double>(std::chrono::steady_clock::now() -
					     start)
		.count();
}

TEST_F(FastagiTest, SilentServerHitsTheTimeLimit)
{
	testsrv::server srv([](int fd, int stop) { testsrv::hold(fd, stop); });
	int err = 0;
	char *reply = nullptr;
	double took = timed_fastagi(srv.port(), &err, &reply);
	EXPECT_LT(err, 0);
	EXPECT_EQ(reply, nullptr);
	EXPECT_GE(took, 0.9);
	EXPECT_LT(took, 5.0);
}

TEST_F(FastagiTest, UnansweredConnectHitsTheTimeLimit)
{
	/* A listener that never accepts, with its queue already full: the
	 * kernel drops further SYNs, so connecting hangs. */
	testsrv::server srv(nullptr, false, 0);
	int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(srv.port()));
	ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof(a)),
		  0);

	int err = 0;
	char *reply = nullptr;
	double took = timed_fastagi(srv.port(), &err, &reply);
	close(filler);
	EXPECT_LT(err, 0);
	EXPECT_EQ(reply, nullptr);
	EXPECT_GE(took, 0.9);
	EXPECT_LT(took, 5.0);
}

} /* namespace */

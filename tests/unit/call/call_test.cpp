/* Pure parts of the call engine: the speech file writer. */
#include <gtest/gtest.h>
#include <re.h>
#include <cstdio>
#include <string>
#include <unistd.h>
#include "call/call.h"

namespace
{

std::string temp_wav()
{
	char name[] = "/tmp/call_test_XXXXXX";
	int fd = mkstemp(name);
	if (fd >= 0)
		close(fd);
	return std::string(name);
}

long file_size(const std::string &path)
{
	FILE *f = std::fopen(path.c_str(), "rb");
	if (!f)
		return -1;
	std::fseek(f, 0, SEEK_END);
	long n = std::ftell(f);
	std::fclose(f);
	return n;
}

} // namespace

TEST(WriteCallRecord, OddTrailingByteIsDropped)
{
	struct mbuf *mb = mbuf_alloc(3201);
	ASSERT_NE(mb, nullptr);
	for (int i = 0; i < 3201; ++i)
		(void)mbuf_write_u8(mb, static_cast<uint8_t>(i));
	mb->pos = 0;
	std::string path = temp_wav();
	EXPECT_EQ(write_call_record(mb, path.c_str()), 0);
	EXPECT_EQ(file_size(path), 44 + 1600 * 2);
	EXPECT_EQ(mb->pos, 0u); /* the caller's buffer is left as it was */
	std::remove(path.c_str());
	mem_deref(mb);
}

TEST(WriteCallRecord, FromThePosition)
{
	struct mbuf *mb = mbuf_alloc(100);
	ASSERT_NE(mb, nullptr);
	for (int i = 0; i < 100; ++i)
		(void)mbuf_write_u8(mb, 0);
	mb->pos = 40;
	std::string path = temp_wav();
	EXPECT_EQ(write_call_record(mb, path.c_str()), 0);
	EXPECT_EQ(file_size(path), 44 + 60);
	std::remove(path.c_str());
	mem_deref(mb);
}

TEST(WriteCallRecord, UnopenableFile)
{
	struct mbuf *mb = mbuf_alloc(4);
	ASSERT_NE(mb, nullptr);
	EXPECT_EQ(write_call_record(mb, "/nonexistent-dir/x.wav"), 1);
	mem_deref(mb);
}

TEST(CallRegistry, EmptyWithoutStack)
{
	EXPECT_EQ(get_call("c1"), nullptr);
	EXPECT_EQ(get_call(nullptr), nullptr);
	struct mbuf *mb = mbuf_alloc(16);
	ASSERT_NE(mb, nullptr);
	get_call_list(mb);
	EXPECT_EQ(mb->end, 0u);
	mem_deref(mb);
}

/* regex_match against libre's re_regex: the same return code and the same
 * pl results for the expressions libre parses SIP, URIs, digests and SDP
 * with, over real header values, their truncations and mutations, and for
 * random expressions over random input. */
#include <gtest/gtest.h>
#include <re.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sip/libre_regex.h"

namespace
{

constexpr int kSlots = 12;

/* Runs both matchers with kSlots pl arguments (every other one NULL when
 * with_null) and reports the first difference. */
::testing::AssertionResult same(const std::string &in, const char *expr,
				bool with_null)
{
	struct pl a[kSlots], b[kSlots];
	struct pl *pa[kSlots], *pb[kSlots];
	for (int i = 0; i < kSlots; i++) {
		a[i] = b[i] = pl{reinterpret_cast<const char *>(1), 777};
		bool null = with_null && (i % 2);
		pa[i] = null ? nullptr : &a[i];
		pb[i] = null ? nullptr : &b[i];
	}
	int ea = re_regex(in.data(), in.size(), expr, pa[0], pa[1], pa[2],
			  pa[3], pa[4], pa[5], pa[6], pa[7], pa[8], pa[9],
			  pa[10], pa[11]);
	int eb = regex_match(in.data(), in.size(), expr, pb[0], pb[1], pb[2],
			     pb[3], pb[4], pb[5], pb[6], pb[7], pb[8], pb[9],
			     pb[10], pb[11]);
	if (ea != eb)
		return ::testing::AssertionFailure()
		       << "expr '" << expr << "' input '" << in << "': libre "
		       << ea << ", ours " << eb;
	for (int i = 0; i < kSlots; i++)
		if (a[i].p != b[i].p || a[i].l != b[i].l)
			return ::testing::AssertionFailure()
			       << "expr '" << expr << "' input '" << in
			       << "': result " << i << " differs (offsets "
			       << (a[i].p - in.data()) << "+" << a[i].l
			       << " against " << (b[i].p - in.data()) << "+"
			       << b[i].l << ")";
	return ::testing::AssertionSuccess();
}

/* The expressions libre 1.1 matches messages with (and that the switch's
 * own code uses), including the one msg_param_decode builds. */
const char *const kLibreExprs[] = {
	"[^ \t\r\n]+ [^ \t\r\n]+ [^\r\n]*[\r]*[\n]1",
	"[^:]+:[^@:]*[:]*[^@]*@[^/;? ]+[^;? ]*[^?]*[^]*",
	"[^:]+:[^/;? ]+[^;? ]*[^?]*[^]*",
	"\\[[0-9a-f:]+\\][:]*[0-9]*",
	"[^:]+[:]*[0-9]*",
	"SIP[  \t\r\n]*/[ \t\r\n]*2.0[ \t\r\n]*/[ \t\r\n]*"
	"[A-Z]+[ \t\r\n]*[^; \t\r\n]+[ \t\r\n]*[^]*",
	"[~ \t\r\n<]*[ \t\r\n]*<[^>]+>[^]*",
	"[^;]+[^]*",
	"[0-9]+[ \t\r\n]+[^ \t\r\n]+",
	";[ \t\r\n]*tag[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n;]+",
	";[ \t\r\n]*branch[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n;]+",
	";[ \t\r\n]*rport[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n;]+",
	"[ \t\r\n]*[^ \t\r\n;/]+[ \t\r\n]*/[ \t\r\n]*[^ \t\r\n;]+",
	"[ \t\r\n]*Digest[ \t\r\n]+",
	"[ \t\r\n,]+[a-z]+[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n,]*",
	"[^ \t\r\n=]+[ \t\r\n]*[=]*[ \t\r\n]*[~ \t\r\n]*",
	"[ \t\r\n]*[~;]+[;]*",
	";[^;=]+[=]*[^;]*",
	"[a-z]+ [^? ]+[^ ]* HTTP/[0-9.]+",
	"HTTP/[0-9.]+ [0-9]+[ ]*[^]*",
	"[\r\n]*[^\r\n]+[\r]*[\n]1",
	"[0-9]+ IN IP[46]1 [^ ]+",
	"IN IP[46]1 [^ ]+",
	"[a-z]+ [^ ]+ [^ ]+[^]*",
	"[^ ]+ [^/]+/[0-9]+[/]*[^]*",
	"[0-9]+[/]*[a-z]* [^ ]+[ ]*[^ ]*",
	"[0-9]+.[0-9]+[.\\-]1[0-9]+",
	"[?&]1[^=]+=[^&]+",
	"[a-z]+://[^:/]+[:]*[0-9]*[^]+",
	"[^ ]+ [0-9]+ [a-z]+ [0-9]+ [^ ]+ [0-9]+ typ [a-z]+",
	"[^]*",
	"[0-9]+",
};

const char *const kInputs[] = {
	"REGISTER sip:127.0.0.1:5060 SIP/2.0\r\nVia: x\r\n",
	"SIP/2.0 401 Unauthorized\r\n",
	"sip:alice@example.com",
	"sip:alice:secret@example.com:5061;transport=tcp?subject=hi",
	"sips:[2001:db8::1]:5061;lr",
	"sip:[::1]",
	"tel:+15551234;phone-context=x",
	"example.com:5060",
	"[fe80::1]:5",
	"SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1-0;rport",
	"SIP / 2.0 / TCP host ;branch=\"a;b\"",
	"\"Alice \\\"A\\\" Smith\" <sip:alice@example.com>;tag=1928301774",
	"Bob <sip:bob@b.example>",
	"sip:carol@c.example;tag=abc",
	"<sip:x@y>;expires=3600;q=0.5",
	"314159 INVITE",
	"1 REGISTER\r\n",
	"Digest username=\"alice\", realm=\"r\", nonce=\"abc\\\"def\", "
	"uri=\"sip:127.0.0.1\", response=\"0123456789abcdef\", qop=auth, "
	"nc=00000001, cnonce=\"xyz\"",
	"application/sdp",
	"multipart/mixed; boundary=\"a b\"",
	"GET /api/v1/calls?x=1 HTTP/1.1",
	"HTTP/1.1 200 OK",
	"IN IP4 127.0.0.1",
	"0 IN IP6 ::1",
	"audio 4000 RTP/AVP 0 8 101",
	"0 PCMU/8000",
	"101 telephone-event/8000/1",
	"1.2.3",
	"1.2-3",
	"?a=b&c=d",
	"http://host:8080/path",
	"1 1 udp 2130706431 10.0.0.1 5000 typ host",
	"",
	";",
	"\"",
	"\\",
	"a\"b\\\"c\"d",
	"\xc3\xa9t\xe9 \xff\x80",
	"UPPER lower MiXeD",
};

TEST(LibreRegex, LibreExpressionsOnHeaderValues)
{
	for (const char *expr : kLibreExprs) {
		for (const char *input : kInputs) {
			const std::string in(input);
			/* The whole value, every prefix and every suffix. */
			for (size_t i = 0; i <= in.size(); i++) {
				ASSERT_TRUE(same(in.substr(0, i), expr, false));
				ASSERT_TRUE(same(in.substr(i), expr, true));
			}
		}
	}
}

TEST(LibreRegex, LibreExpressionsOnMutatedValues)
{
	std::mt19937 rng(11);
	const std::string alphabet = " \t\r\n\"\\;:@<>[]/,=?&.-0123456789"
				     "abcdefxyzABCXYZ\x80\xff";
	for (const char *expr : kLibreExprs) {
		for (const char *input : kInputs) {
			std::string in(input);
			for (int round = 0; round < 30; round++) {
				if (!in.empty() && rng() % 3)
					in[rng() % in.size()] =
						alphabet[rng() % alphabet.size()];
				else
					in.insert(in.begin() +
						  (in.empty() ? 0
							      : rng() % in.size()),
						  alphabet[rng() %
							   alphabet.size()]);
				ASSERT_TRUE(same(in, expr, round % 2));
			}
		}
	}
}

/* Expressions of any shape, malformed ones included: unclosed classes,
 * missing or bad counts, ranges at either end, escapes everywhere, more
 * than 64 members, exact counts. */
TEST(LibreRegex, RandomExpressions)
{
	std::mt19937 rng(5);
	const std::string pieces[] = {
		"[",	"]",  "^",   "~",   "-",  "\\", "*",  "+",  "1", "2",
		"9",	"0",  "a",   "Z",   "z",  " ", ";",  "\"", ":", "@",
		"[a-z]+", "[^;]*", "[~ ;]+", "[0-9]2", "[\\]]*", "[-a]*",
		"[a-]+",  "[^]*",  "[]+",   "[z-a]*", "\\[", "[A-Z]1",
	};
	const std::string letters = "aZ09 ;:\"\\,=-]@x\xe9";
	std::string many = "[";
	for (int i = 0; i < 70; i++)
		many += char('!' + i);
	many += "]+";

	for (int round = 0; round < 60000; round++) {
		std::string expr;
		int classes = 0;
		int n = 1 + rng() % 8;
		for (int i = 0; i < n; i++) {
			const std::string &p = pieces[rng() % std::size(pieces)];
			classes += p.front() == '[';
			expr += p;
		}
		if (round % 1000 == 0)
			expr += many;
		if (classes + (round % 1000 == 0) > kSlots)
			continue;
		std::string in;
		int len = rng() % 14;
		for (int i = 0; i < len; i++)
			in += letters[rng() % letters.size()];
		ASSERT_TRUE(same(in, expr.c_str(), round % 2));
	}
}

/* Both matchers with as many pl arguments as the array has. */
template <typename F, size_t... I>
int call_with(F f, const std::string &in, const char *expr, struct pl **a,
	      std::index_sequence<I...>)
{
	return f(in.data(), in.size(), expr, a[I]...);
}

/* An expression of more classes than a byte counts: each class must keep
 * its own set. 299 classes that take 'a', then one that takes only 'b'. */
TEST(LibreRegex, HundredsOfClasses)
{
	constexpr size_t kClasses = 300;
	std::string expr;
	for (size_t i = 0; i + 1 < kClasses; i++)
		expr += "[a]*";
	expr += "[b]+";
	for (const std::string in : {"aab", "b", "aaa", "xb"}) {
		struct pl ra[kClasses], rb[kClasses];
		struct pl *pa[kClasses], *pb[kClasses];
		for (size_t i = 0; i < kClasses; i++) {
			ra[i] = rb[i] = pl{nullptr, 777};
			pa[i] = &ra[i];
			pb[i] = &rb[i];
		}
		const auto seq = std::make_index_sequence<kClasses>();
		int ea = call_with([](auto... args) { return re_regex(args...); },
				   in, expr.c_str(), pa, seq);
		int eb = call_with(
			[](auto... args) { return regex_match(args...); }, in,
			expr.c_str(), pb, seq);
		ASSERT_EQ(ea, eb) << in;
		for (size_t i = 0; i < kClasses; i++) {
			ASSERT_EQ(ra[i].p, rb[i].p) << in << " result " << i;
			ASSERT_EQ(ra[i].l, rb[i].l) << in << " result " << i;
		}
	}
}

} // namespace

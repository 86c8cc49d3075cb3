/* Helpers for the audio tests: a temporary directory, reference files made
 * by sox and espeak-ng, and reading raw samples back. */
#pragma once

#include <gtest/gtest.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>
#include <limits.h>

namespace audio_fixtures
{

/* A directory under $TMPDIR (or /tmp), removed with its files at the end. */
class temp_dir
{
public:
	temp_dir()
	{
		const char *base = getenv("TMPDIR");
		std::string tmpl = std::string(base && *base ? base : "/tmp") +
				   "/varnock-audio-XXXXXX";
		if (mkdtemp(tmpl.data()))
			path_ = tmpl;
	}
	~temp_dir()
	{
		if (!path_.empty())
			std::system(("rm -rf '" + path_ + "'").c_str());
	}
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	bool ok() const { return !path_.empty(); }
	std::string file(const std::string &name) const
	{
		return path_ + "/" + name;
	}

private:
	std::string path_;
};

/* Run a shell command; true when it exits with 0. */
inline bool run(const std::string &cmd)
{
	return std::system((cmd + " 2>/dev/null").c_str()) == 0;
}

/* Standard output of a command, without the trailing line break. */
inline std::string output_of(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[256];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	pclose(p);
	while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
		out.pop_back();
	return out;
}

inline std::vector<uint8_t> read_bytes(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f),
		std::istreambuf_iterator<char>()};
}

inline bool write_bytes(const std::string &path, const void *p, size_t n)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return false;
	const bool ok = fwrite(p, 1, n, f) == n;
	return fclose(f) == 0 && ok;
}

inline std::vector<int16_t> read_samples(const std::string &path)
{
	const std::vector<uint8_t> b = read_bytes(path);
	std::vector<int16_t> s(b.size() / 2);
	for (size_t i = 0; i < s.size(); i++)
		s[i] = int16_t(b[2 * i] | (b[2 * i + 1] << 8));
	return s;
}

/* Raw 16-bit mono 8 kHz PCM of a spoken English sentence, with pre_s
 * seconds of silence before and post_s after; empty on failure. */
inline std::vector<int16_t> spoken_sentence(const temp_dir &dir, double pre_s,
					    double post_s)
{
	const std::string wav = dir.file("speech.wav");
	const std::string raw = dir.file("speech.raw");
	if (!run("espeak-ng -w '" + wav +
		 "' 'The quick brown fox jumps over the lazy dog.'"))
		return {};
	if (!run("sox -D '" + wav + "' -t raw -e signed -b 16 -r 8000 -c 1 '" +
		 raw + "' pad " + std::to_string(pre_s) + " " +
		 std::to_string(post_s)))
		return {};
	return read_samples(raw);
}

/* s seconds of white noise at -40 dBFS, 16-bit mono 8 kHz. */
inline std::vector<int16_t> white_noise(const temp_dir &dir, double s)
{
	const std::string raw = dir.file("noise.raw");
	if (!run("sox -D -n -t raw -e signed -b 16 -r 8000 -c 1 '" + raw +
		 "' synth " + std::to_string(s) + " whitenoise gain -40"))
		return {};
	return read_samples(raw);
}

/* First and one-past-last sample whose magnitude reaches level. */
inline std::pair<size_t, size_t> sound_span(const std::vector<int16_t> &s,
					    int level)
{
	size_t first = s.size(), last = 0;
	for (size_t i = 0; i < s.size(); i++) {
		if (std::abs(s[i]) >= level) {
			if (first == s.size())
				first = i;
			last = i + 1;
		}
	}
	return {first, last};
}

/* Directory of the running test program, where the build puts the
 * plug-ins as well. */
inline std::string program_dir()
{
	char exe[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return ".";
	exe[n] = '\0';
	std::string s(exe);
	return s.substr(0, s.rfind('/'));
}

} /* namespace audio_fixtures */

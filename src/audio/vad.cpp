/* VAD front end: one detector per call, on the plug-in engine when
 * libmurmex loads and can make an instance, otherwise on silkmer. Every
 * function here runs on the main thread (start-up, call establishment,
 * RTP processing, call release), so the process-wide plug-in binding needs
 * no lock. */
#include <re.h>
#include <rem.h>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include "silkmer.h"
#include "../../murmex/murmex.h"
#include "audio/vad.h"

#define DEBUG_MODULE "vad"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

enum {
	VAD_RATE = 8000,
	MURMEX_RATE = 16000,
	MURMEX_HOP = 320, /* 20 ms at 16 kHz */
	/* The largest packet the plug-in path takes: more than a UDP
	 * datagram of a usual MTU can carry at one byte per G.711 sample. */
	VAD_MAX_SAMPLES = 2048,
};

struct vad {
	silkmer_handle_t silkmer_handle; /* owned; light engine only */
	murmex_handle_t murmex_handle;	 /* owned; plug-in engine only */
	int vad_engine;
};

/* The plug-in, loaded once and kept until the process ends. */
struct murmex_dyn_lib {
	void *handle; /* dlopen handle; nullptr until loaded */
	murmex_create_fn create;
	murmex_process_fn process;
	murmex_reset_fn reset;
	murmex_destroy_fn destroy;
};

static murmex_dyn_lib murmex_dyn;
static std::string plugin_file; /* empty: "libmurmex.so" by name */

/* Under a sanitizer the loader sees the sanitizer's interceptor as the
 * caller of dlopen and ignores the program's own run path, so the
 * program's directory is also tried explicitly. */
static void *dlopen_beside_program(void)
{
	char exe[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return nullptr;
	exe[n] = '\0';
	char *slash = strrchr(exe, '/');
	if (!slash)
		return nullptr;
	std::string path(exe, size_t(slash - exe + 1));
	path += "libmurmex.so";
	return dlopen(path.c_str(), RTLD_NOW);
}

static void murmex_dyn_clear(void)
{
	murmex_dyn = murmex_dyn_lib{};
}

static int murmex_dyn_load(void)
{
	if (murmex_dyn.handle)
		return 0;

	const bool by_name = plugin_file.empty();
	void *h = dlopen(by_name ? "libmurmex.so" : plugin_file.c_str(),
			 RTLD_NOW);
	if (!h) {
		/* The first error names the search that failed. */
		const char *e = dlerror();
		const std::string err = e ? e : "unknown error";
		if (by_name)
			h = dlopen_beside_program();
		if (!h) {
			re_printf("murmex: failed to load libmurmex.so (%s)\n",
				  err.c_str());
			return ENOENT;
		}
	}

	/* Each look-up is checked on its own: a later successful dlsym may
	 * clear the loader's error state, and the first failure is the one
	 * worth reporting. */
	std::string err;
	auto resolve = [h, &err](const char *name) {
		dlerror();
		void *sym = dlsym(h, name);
		const char *e = dlerror();
		if ((e || !sym) && err.empty())
			err = e ? e : std::string(name) + ": null symbol";
		return sym;
	};
	auto create =
		reinterpret_cast<murmex_create_fn>(resolve("murmex_create"));
	auto process =
		reinterpret_cast<murmex_process_fn>(resolve("murmex_process"));
	auto reset =
		reinterpret_cast<murmex_reset_fn>(resolve("murmex_reset"));
	auto destroy =
		reinterpret_cast<murmex_destroy_fn>(resolve("murmex_destroy"));
	if (!err.empty()) {
		re_printf("murmex: failed to resolve symbols (%s)\n",
			  err.c_str());
		dlclose(h);
		murmex_dyn_clear();
		return ENOSYS;
	}

	murmex_dyn.handle = h;
	murmex_dyn.create = create;
	murmex_dyn.process = process;
	murmex_dyn.reset = reset;
	murmex_dyn.destroy = destroy;
	return 0;
}

/* A failed load leaves the binding empty; the next vad_init tries again. */
static int murmex_try_load(void)
{
	return murmex_dyn_load();
}

void vad_plugin_file_set(const char *file)
{
	if (murmex_dyn.handle)
		dlclose(murmex_dyn.handle);
	murmex_dyn_clear();
	plugin_file = file ? file : "";
}

static void vad_destructor(void *arg) noexcept
{
	auto *v = static_cast<struct vad *>(arg);

	if (v->vad_engine == VAD_ENGINE_TEN) {
		if (v->murmex_handle && murmex_dyn.destroy)
			murmex_dyn.destroy(v->murmex_handle);
	} else if (v->vad_engine == VAD_ENGINE_LITE) {
		if (v->silkmer_handle)
			silkmer_destroy(v->silkmer_handle);
	}
}

void vad_init(struct vad **vadp, int engine)
{
	if (!vadp)
		return;
	*vadp = nullptr;

	auto *v = static_cast<struct vad *>(
		mem_zalloc(sizeof(struct vad), vad_destructor));
	if (!v)
		return;
	v->vad_engine = engine;

	if (v->vad_engine == VAD_ENGINE_TEN) {
		if (murmex_try_load()) {
			re_printf("murmex: unable to load libmurmex.so, "
				  "falling back to silkmer\n");
			v->vad_engine = VAD_ENGINE_LITE;
		} else {
			v->murmex_handle = murmex_dyn.create(MURMEX_HOP);
			if (!v->murmex_handle) {
				re_printf("murmex: failed to create handle, "
					  "falling back to silkmer\n");
				v->vad_engine = VAD_ENGINE_LITE;
			}
		}
	}

	if (v->vad_engine == VAD_ENGINE_LITE) {
		v->silkmer_handle = silkmer_create(VAD_RATE, 1, 16);
		if (!v->silkmer_handle) {
			re_printf("silkmer: failed to create handle\n");
			mem_deref(v);
			return;
		}
	} else if (v->vad_engine != VAD_ENGINE_TEN) {
		mem_deref(v);
		return;
	}

	dbg_info("VAD initialized with engine %s\n",
		 v->vad_engine == VAD_ENGINE_TEN ? "MURMEX" : "SILKMER");
	*vadp = v;
}

/* The packet's samples, copied to aligned storage only when the buffer's
 * position is odd. */
static const int16_t *packet_samples(struct mbuf *mb, size_t n,
				     int16_t *scratch)
{
	const uint8_t *p = mbuf_buf(mb);
	if ((reinterpret_cast<uintptr_t>(p) & 1) == 0)
		return reinterpret_cast<const int16_t *>(p);
	memcpy(scratch, p, n * sizeof(int16_t));
	return scratch;
}

static int vad_process_murmex(struct vad *v, struct mbuf *mb)
{
	if (!v->murmex_handle || !murmex_dyn.process)
		return VAD_RESULT_ERROR;

	const size_t n = mbuf_get_left(mb) / 2;
	if (!n || n > VAD_MAX_SAMPLES)
		return VAD_RESULT_ERROR;

	/* A fresh resampler per packet keeps no state between packets, and
	 * all its storage is on this stack frame. */
	int16_t aligned[VAD_MAX_SAMPLES];
	int16_t wide[2 * VAD_MAX_SAMPLES];
	struct auresamp rs;
	auresamp_init(&rs);
	if (auresamp_setup(&rs, VAD_RATE, 1, MURMEX_RATE, 1))
		return VAD_RESULT_ERROR;
	size_t outc = 2 * n;
	if (auresamp(&rs, wide, &outc, packet_samples(mb, n, aligned), n))
		return VAD_RESULT_ERROR;

	switch (murmex_dyn.process(v->murmex_handle, wide,
				   int(outc * sizeof(int16_t)))) {
	case MURMEX_RESULT_SPEECH_BEGIN:
		return VAD_RESULT_SPEECH_BEGIN;
	case MURMEX_RESULT_SPEECH_END:
		return VAD_RESULT_SPEECH_END;
	default:
		return VAD_RESULT_ERROR;
	}
}

static int vad_process_silkmer(struct vad *v, struct mbuf *mb)
{
	if (!v->silkmer_handle)
		return VAD_RESULT_ERROR;

	const size_t len = mbuf_get_left(mb);
	if (!len || len / 2 > VAD_MAX_SAMPLES)
		return VAD_RESULT_ERROR;
	int16_t aligned[VAD_MAX_SAMPLES];
	const int16_t *samples = packet_samples(mb, len / 2, aligned);

	switch (silkmer_process(v->silkmer_handle, samples, int(len))) {
	case SILKMER_RESULT_SPEECH_BEGIN:
		re_printf("speech began on vad \n");
		return VAD_RESULT_SPEECH_BEGIN;
	case SILKMER_RESULT_SPEECH_END:
		re_printf("speech end on vad \n");
		return VAD_RESULT_SPEECH_END;
	default:
		return VAD_RESULT_ERROR;
	}
}

int vad_process(struct vad *vad, struct mbuf *mb)
{
	if (!vad || !mb)
		return VAD_RESULT_ERROR;
	switch (vad->vad_engine) {
	case VAD_ENGINE_TEN:
		return vad_process_murmex(vad, mb);
	case VAD_ENGINE_LITE:
		return vad_process_silkmer(vad, mb);
	default:
		return VAD_RESULT_ERROR;
	}
}

void vad_reset(struct vad *vad)
{
	if (!vad)
		return;
	if (vad->vad_engine == VAD_ENGINE_TEN) {
		if (vad->murmex_handle && murmex_dyn.reset)
			murmex_dyn.reset(vad->murmex_handle);
	} else if (vad->vad_engine == VAD_ENGINE_LITE) {
		silkmer_reset(vad->silkmer_handle);
	}
}

int vad_load_test(void)
{
	struct vad *v = nullptr;
	vad_init(&v, VAD_ENGINE_TEN);
	const int engine = v ? v->vad_engine : VAD_ENGINE_LITE;
	mem_deref(v);
	return engine;
}

/* SIP users and trunks as channels; the registrar; outbound registrations. */
#pragma once

#include <re.h>

/* Register with (or just remember) a trunk; 0 or the error. */
int add_channel(const char *registrar, const char *from, int channel_id,
		bool reg, const char *password);
/* Drop a channel by id; always 0. */
int remove_channel(int channel_id);

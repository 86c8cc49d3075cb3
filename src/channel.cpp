/* Channel registry; the registrar arrives with the SIP stack. */
#include "channel.h"

int add_channel(const char *registrar, const char *from, int channel_id,
		bool reg, const char *password)
{
	(void)registrar;
	(void)from;
	(void)channel_id;
	(void)reg;
	(void)password;
	return ENOSYS;
}

int remove_channel(int channel_id)
{
	(void)channel_id;
	return 0;
}

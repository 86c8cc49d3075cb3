-- GET /calls: the calls in progress, as the switch lists them.
return get_calls()

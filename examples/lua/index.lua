-- GET / on the control API: a small status page as JSON.
return '{"name":"varnock","calls":' .. get_calls() .. '}'

-- A worker ended (its run asked for no retry).
local name = jsonstr:match('"name":"([^"]*)"') or ""
redis_cmd_get("DEL", "runs:" .. name)
return '{}'

-- A worker's run: counts its runs in the store and asks to run again a
-- second later ("retry") until it has run three times.
local name = jsonstr:match('"name":"([^"]*)"') or ""
local key = "runs:" .. name
local n = tonumber(redis_cmd_get("GET", key) or "0") + 1
redis_cmd_set("SET", key, tostring(n))
if n < 3 then return '{"retry":1}' end
return '{}'

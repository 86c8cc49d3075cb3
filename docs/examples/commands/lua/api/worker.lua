-- POST /api/worker {"name":"...","delay":N}: command 4 runs
-- lua/worker/run.lua for that worker N seconds from now (1 to 3600).
local name = jsonstr:match('"name"%s*:%s*"([^"]*)"') or "tick"
local delay = jsonstr:match('"delay"%s*:%s*(%d+)') or "60"
return '{"script":4,"name":"' .. name .. '","delay":' .. delay .. '}'

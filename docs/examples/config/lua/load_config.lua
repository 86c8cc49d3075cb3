-- The configuration: the JSON object in config.json beside lua/. A
-- missing or unreadable file stops the start, as an answer that is no
-- JSON object does.
local f = assert(io.open("config.json", "r"))
local text = f:read("a")
f:close()
return text

-- POST /pbx/place from call/dial.lua: place the call described by the
-- body (command 1). The control API listens on loopback only.
local body = jsonstr:match("^%s*{(.*)}%s*$")
if not body then return '{}' end
return '{"script":1,' .. body .. '}'

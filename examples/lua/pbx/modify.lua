-- POST /pbx/modify from call/action.lua: command 3 for the call in the
-- body, which ends its actions and asks it for its next one.
local id = jsonstr:match('"call_id"%s*:%s*"([^"]*)"')
if not id then return '{}' end
return '{"script":3,"call_id":"' .. id .. '"}'

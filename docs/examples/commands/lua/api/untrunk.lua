-- POST /api/untrunk {"channel_id":9}: command 6 removes a channel (a
-- trunk, or a registered user until it registers again).
local ch = jsonstr:match('"channel_id"%s*:%s*(%d+)')
if not ch then return '{}' end
return '{"script":6,"channel_id":' .. ch .. '}'

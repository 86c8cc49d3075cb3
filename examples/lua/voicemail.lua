-- GET /voicemail: the voice messages left through the menu, oldest first,
-- as a JSON array of {"file","from","call_id","time"} (files since
-- removed are left out).
local out = {}
local f = io.open("records/voicemail.jsonl", "r")
if f then
  for line in f:lines() do
    local path = line:match('"file":"([^"]*)"')
    local wav = path and io.open(path, "rb")
    if wav then
      wav:close()
      out[#out + 1] = line
    end
  end
  f:close()
end
return "[" .. table.concat(out, ",") .. "]"

-- Reports of gathers, recordings and dials: the next step of the call.
-- The report's answer asks for the call's next action (action.lua).
local pbx = dofile("lua/pbx/lib.lua")
local id = pbx.field(jsonstr, "call_id") or ""
local step = pbx.get(id, "step")
local digits = pbx.field(jsonstr, "digits")
local failed = pbx.field(jsonstr, "error") == "true"

-- Menu keys; * comes as "10" and # as "11".
local menu = {
  ["1"] = {"vm", "leave a voice message"},
  ["2"] = {"ext", "call an extension"},
  ["3"] = {"bot", "talk to the voice bot"},
  ["0"] = {"menu", "hear the menu again"},
  ["10"] = {"menu", "hear the menu again"},
  ["11"] = {"bye", "hang up"},
}

if pbx.field(jsonstr, "dial_status") then
  local to = pbx.get(id, "dial_to") or "?"
  local waited = tonumber(pbx.field(jsonstr, "waiting_duration") or "0")
  local next_step
  if pbx.field(jsonstr, "dial_status") == "1" then
    next_step = "bye"
  elseif failed or pbx.get(id, "unreachable") then
    next_step = "unavailable" -- not registered, or not placed
  elseif waited >= pbx.ring_timeout then
    next_step = "noanswer"
  else
    next_step = "busy" -- refused before the ring time ran out
  end
  pbx.log(id, "dial " .. to .. ": " .. next_step)
  pbx.set(id, "step", next_step)
elseif step == "menu_listen" or step == "menu_prompt" then
  local choice = digits and menu[digits]
  if choice then
    pbx.log(id, "menu " .. digits .. ": " .. choice[2])
    pbx.set(id, "step", choice[1])
  elseif failed then
    local misses = tonumber(pbx.get(id, "misses") or "0") + 1
    pbx.set(id, "misses", tostring(misses))
    pbx.log(id, "menu: no key")
    pbx.set(id, "step", misses >= 3 and "bye" or "menu")
  else
    pbx.log(id, "menu " .. tostring(digits) .. ": invalid")
    pbx.set(id, "step", "invalid")
  end
elseif step == "ext_listen" or step == "ext_prompt" then
  if digits and pbx.user(digits) then
    pbx.log(id, "extension " .. digits)
    pbx.set(id, "dial_to", digits)
    pbx.set(id, "step", "dial")
  else
    pbx.log(id, "extension " .. tostring(digits) .. ": invalid")
    pbx.set(id, "step", "invalid")
  end
elseif step == "vm_recording" then
  local path = pbx.field(jsonstr, "rec_path")
  if path and not failed then
    -- The index the GET script /voicemail lists.
    local f = io.open("records/voicemail.jsonl", "a")
    if f then
      f:write(string.format(
        '{"file":"%s","from":"%s","call_id":"%s","time":"%s"}\n', path,
        pbx.get(id, "from") or "unknown", id,
        os.date("!%Y-%m-%dT%H:%M:%SZ")))
      f:close()
    end
    pbx.log(id, "voice message " .. path)
    pbx.set(id, "step", "vm_saved")
  else
    pbx.log(id, "voice message not recorded")
    pbx.set(id, "step", "bye")
  end
end
return '{}'

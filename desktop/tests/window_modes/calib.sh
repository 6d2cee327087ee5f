vusk=${6:?}
start_fake_model "$vusk"
start_with_case_page
write_picked_contract
for s in overview materials tasks analysis writing research redteam collaboration activity; do case_section $s; shoot "calib-$s"; done
